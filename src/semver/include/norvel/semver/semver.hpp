// Semantic Versioning 2.0.0: parsing, text form and precedence (with build metadata breaking a
// tie where the update check asks for it). Pure values; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace norvel::semver {

struct version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build-metadata identifiers

  std::string to_string() const;   // "1.2.3-rc.1+b5"
  friend bool operator==(const version&, const version&) = default;  // every part
};

// Strict SemVer 2.0.0 text (no leading "v", no spaces). Major, minor and patch must fit 64 bits;
// numeric pre-release identifiers may be of any length. The error is a short English text.
[[nodiscard]] tl::expected<version, std::string> parse(std::string_view text);
// Drops leading "v" characters, then parses strictly.
[[nodiscard]] tl::expected<version, std::string> parse_lenient_v(std::string_view text);

// SemVer 2.0.0 precedence (build metadata ignored).
std::strong_ordering precedence(const version& a, const version& b);
// Precedence, then build metadata compared identifier by identifier the same way (empty first).
// Digit-only build identifiers that are numerically equal ("01", "1") fall back to their text,
// so that the result is equal only for versions that are == in every part.
std::strong_ordering compare_with_build(const version& a, const version& b);

}  // namespace norvel::semver
