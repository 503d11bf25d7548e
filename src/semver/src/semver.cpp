// Semantic Versioning 2.0.0 parser and orderings.
#include "norvel/semver/semver.hpp"

#include <algorithm>
#include <charconv>

namespace norvel::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// An empty string counts as all digits, since std::all_of over an empty range is true, so callers
// must rule out emptiness themselves where it matters.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// A numeric identifier: "0", or a non-zero digit followed by digits.
tl::expected<std::uint64_t, std::string> parse_number(std::string_view s, const char* what) {
  // Rejects empty text and anything with a non-digit, for example "1a" or "-1", before from_chars
  // is reached.
  if (s.empty() || !all_digits(s)) return tl::unexpected(std::string(what) + " is not a number");
  // "0" is accepted, but "01" or "00" is refused.
  if (s.size() > 1 && s.front() == '0') return tl::unexpected(std::string(what) + " has a leading zero");
  std::uint64_t value = 0;
  // from_chars reports errc::result_out_of_range for digit strings above 2^64-1, for example
  // "18446744073709551616", which becomes the "too large" error.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || ptr != s.data() + s.size()) {
    return tl::unexpected(std::string(what) + " is too large");
  }
  return value;
}

// Splits dot-separated identifiers; every identifier is non-empty and of [0-9A-Za-z-].
tl::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  const char* what = pre ? "pre-release" : "build metadata";
  while (true) {
    // With no dot, find gives npos and the substr below takes all of the remaining text as the
    // last identifier.
    auto dot = s.find('.');
    auto ident = s.substr(0, dot);
    // An empty identifier comes from "1..2", a trailing dot such as "rc.", or nothing after the
    // separator, for example "1.2.3-" or "1.2.3+".
    if (ident.empty()) return tl::unexpected(std::string("empty ") + what + " identifier");
    if (!std::all_of(ident.begin(), ident.end(), is_ident_char)) {
      return tl::unexpected(std::string("invalid character in ") + what);
    }
    // The leading-zero rule applies only to pre-release identifiers that are all digits: build
    // metadata "001" and alphanumeric "0a" both pass.
    if (pre && ident.size() > 1 && ident.front() == '0' && all_digits(ident)) {
      return tl::unexpected(std::string("numeric pre-release identifier with a leading zero"));
    }
    out.emplace_back(ident);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Digit-only text compared as a number of any size (leading zeros ignored).
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Strips leading zeros; an all-zero text becomes empty, so "000" and "0" compare equal here.
  auto strip = [](std::string_view s) {
    auto nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
  };
  a = strip(a);
  b = strip(b);
  // After stripping, a longer digit string is the larger number: "100" against "99" compares the
  // lengths 3 and 2.
  if (a.size() != b.size()) return a.size() <=> b.size();
  // At equal length, comparing the digits as text gives the numeric order.
  return a.compare(b) <=> 0;
}

// One identifier: numeric ones numerically and before alphanumeric ones, others in ASCII order.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  // An empty string counts as numeric here, because all_digits is true for it.
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    auto c = compare_numeric(a, b);
    // Numerically equal digit strings with different leading zeros, possible only in build
    // metadata, fall back to text order. For example, "01" sorts before "1", so equal is returned
    // only for identical text.
    return c != 0 ? c : a.compare(b) <=> 0;
  }
  // A numeric identifier always precedes an alphanumeric one: "1" < "alpha".
  if (an) return std::strong_ordering::less;
  if (bn) return std::strong_ordering::greater;
  // Plain byte order puts upper case before lower case: "Z" < "a".
  return a.compare(b) <=> 0;
}

// Identifier lists compared one by one; a list orders after a shorter list that it begins with.
std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // When every shared position is equal, the longer list is greater: ["alpha"] < ["alpha", "1"].
  return a.size() <=> b.size();
}

}  // namespace

std::string version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // The first identifier gets the separator "-" or "+", and each later one gets ".", which
  // rebuilds the text that parse accepted.
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

tl::expected<version, std::string> parse(std::string_view text) {
  version v;
  // The build metadata starts at the first '+'; the pre-release at the first '-' before it.
  std::string_view core = text;
  // Build metadata is split off first, so that a hyphen inside it, as in "1.0.0+build-7", is not
  // taken as the start of a pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(core.substr(plus + 1), false);
    if (!build) return tl::unexpected(build.error());
    v.build = std::move(*build);
    core = core.substr(0, plus);
  }
  // Only the first '-' starts the pre-release; later hyphens stay inside identifiers, so
  // "1.0.0-rc-1" gives pre {"rc-1"}.
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(core.substr(dash + 1), true);
    if (!pre) return tl::unexpected(pre.error());
    v.pre = std::move(*pre);
    core = core.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major version", "minor version", "patch version"};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) {
      return tl::unexpected(std::string("expected major.minor.patch"));
    }
    auto number = parse_number(core.substr(0, dot), names[i]);
    if (!number) return tl::unexpected(number.error());
    *fields[i] = *number;
    // After the patch field the remaining core is emptied; it is not read again.
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  return v;
}

tl::expected<version, std::string> parse_lenient_v(std::string_view text) {
  // Every leading lower-case "v" goes ("vv1.0.0" parses), but "V" does not. Text made only of "v"s
  // becomes empty, and parse then reports "expected major.minor.patch".
  auto first = text.find_first_not_of('v');
  return parse(first == std::string_view::npos ? std::string_view{} : text.substr(first));
}

std::strong_ordering precedence(const version& a, const version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without pre-release orders after every pre-release of the same core.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  return compare_lists(a.pre, b.pre);
}

std::strong_ordering compare_with_build(const version& a, const version& b) {
  if (auto c = precedence(a, b); c != 0) return c;
  // An empty build list orders before any non-empty one, because compare_lists falls through to
  // the size comparison.
  return compare_lists(a.build, b.build);
}

}  // namespace norvel::semver
