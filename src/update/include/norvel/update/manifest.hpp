// The update manifest: platform keys of this build, endpoint substitution and reading the JSON
// document key by key. Pure functions over values; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "norvel/semver/semver.hpp"
#include "norvel/update/error.hpp"
#include "norvel/update/rfc3339.hpp"
#include "norvel/url/url.hpp"

namespace norvel::update {

// Target, architecture and installer kind: constants of the build.
struct platform {
  std::string target;          // "linux"
  std::string arch;            // "x86_64", "aarch64", "x86", "arm"
  std::string installer_kind;  // empty when the build is not packaged
};

// The platform this build runs on (the installer kind is the CMake cache variable
// NORVEL_INSTALLER_KIND).
const platform& build_platform();

// The keys looked up in "platforms", in order: "<target>-<arch>-<kind>" (only with a kind), then
// "<target>-<arch>".
std::vector<std::string> platform_keys(const platform& p);

// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}} in the endpoint, first in
// their percent-encoded form ("%7B%7B...%7D%7D"), then literally; the current version is
// percent-encoded (controls, "+" and non-ASCII bytes as %XX). The result must parse as a URL.
[[nodiscard]] tl::expected<url::url, error> substitute_endpoint(const url::url& endpoint,
                                                                std::string_view current_version,
                                                                const platform& p);

struct platform_entry {
  url::url url;           // download address, always https
  std::string signature;  // Base64 minisign signature of the package
};

struct manifest {
  semver::version version;                  // "version" or "name", leading "v"s dropped
  std::optional<std::string> notes;
  std::optional<date_time> pub_date;
  std::optional<std::map<std::string, platform_entry>> platforms;
  std::optional<url::url> url;              // top level; serves every platform without "platforms"
  std::optional<std::string> signature;     // top level

  // The address and signature for the first of `keys` that has both, or nullopt.
  std::optional<platform_entry> entry_for(const std::vector<std::string>& keys) const;
};

// The response body as exactly one JSON value (nothing but white space after it; nesting at most
// `max_depth` levels deep, so that copies of the value cannot exhaust the stack).
[[nodiscard]] tl::expected<nlohmann::json, error> parse_json_body(std::string_view body,
                                                                  std::size_t max_depth = 64);

// Reads a JSON value as an update manifest: unknown keys ignored, null counts as absent, both
// "name" and "version" an error, every platform entry validated, every download address (top-level "url"
// included, even when "platforms" is present) an absolute https URL.
[[nodiscard]] tl::expected<manifest, error> read_manifest(const nlohmann::json& value);

}  // namespace norvel::update
