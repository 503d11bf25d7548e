// WHATWG URL Standard: parsing, serialization, components, origins and form encoding.
// Pure functions over values; any thread may call them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace norvel::url {

// Why a text did not parse as a URL (the Standard's validation failures that are fatal).
enum class parse_error {
  invalid_input,       // generic failure of the basic URL parser
  missing_scheme,      // relative reference without a base, or base with an opaque path
  invalid_host,        // host parser failure (forbidden code point, bad IPv4/IPv6, IDNA)
  invalid_port,        // non-digit or out of range
  invalid_credentials, // credentials where the scheme/host cannot have them
};

// The origin of a URL: a (scheme, host, port) tuple or an opaque origin.
class origin {
 public:
  static origin make_opaque() { return origin{}; }
  static origin make_tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port);

  bool is_opaque() const noexcept { return opaque_; }
  const std::string& scheme() const noexcept { return scheme_; }
  const std::string& host() const noexcept { return host_; }  // serialized host ("[::1]" for IPv6)
  std::optional<std::uint16_t> port() const noexcept { return port_; }  // null when the scheme's default

  // ASCII serialization: "null" for an opaque origin, else scheme "://" host [":" port].
  std::string serialize() const;

 private:
  bool opaque_ = true;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
};

// Same origin as the Standard defines it: tuple origins compare scheme, host and port; an opaque
// origin equals no origin, not even itself.
bool same_origin(const origin& a, const origin& b) noexcept;

// A parsed URL record. Copyable value.
class url {
 public:
  // The serialization (href).
  const std::string& href() const noexcept { return href_; }

  std::string_view scheme() const;      // "https" (no colon)
  std::string_view protocol() const;    // "https:"
  std::string_view username() const;
  std::string_view password() const;
  bool has_credentials() const;
  bool has_host() const;                // host is non-null (may be the empty host for file:)
  std::string_view host() const;        // serialized host, port excluded ("[::1]", "example.test")
  std::string_view hostname() const;    // same as host()
  std::optional<std::uint16_t> port() const;  // null when absent or the scheme's default
  std::string_view port_text() const;   // "" when null
  std::string_view pathname() const;    // serialized path ("/" joined segments, or the opaque path)
  bool has_opaque_path() const;
  std::optional<std::string_view> query() const;    // without "?"; nullopt when null
  std::string_view search() const;      // "?" + query, or "" when the query is null or empty
  std::optional<std::string_view> fragment() const; // without "#"; nullopt when null
  std::string_view hash() const;        // "#" + fragment, or "" when null or empty
  bool is_special() const;

  norvel::url::origin origin() const;  // (qualified: inside the class, "url" names the class)
  std::string host_port() const;  // "host" or "host:port" (the URL API's host getter)

  friend bool operator==(const url& a, const url& b) noexcept { return a.href_ == b.href_; }

 private:
  friend struct detail_access;
  std::string href_;
  // Component boundaries in href_ (ada-style offsets); set by the parser.
  std::uint32_t protocol_end_ = 0, username_end_ = 0, host_start_ = 0, host_end_ = 0,
                port_ = 0xFFFFFFFFu, pathname_start_ = 0, search_start_ = 0xFFFFFFFFu,
                hash_start_ = 0xFFFFFFFFu;
  bool has_authority_ = false;
  bool has_opaque_path_ = false;
  std::uint8_t scheme_kind_ = 0;
};

// The basic URL parser without state override. `base` may be null (a default-constructed url
// counts as null). Input bytes that are not UTF-8 are read as U+FFFD; a result whose
// serialization would exceed 2 GiB fails with invalid_input.
[[nodiscard]] tl::expected<url, parse_error> parse(std::string_view input, const url* base = nullptr);

// Convenience: parse `input` as a reference relative to `base`.
[[nodiscard]] inline tl::expected<url, parse_error> join(const url& base, std::string_view input) {
  return parse(input, &base);
}

// True when the scheme is one of the special schemes (http, https, ws, wss, ftp, file).
bool is_special_scheme(std::string_view scheme) noexcept;
// The default port of a special scheme, or nullopt.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

// application/x-www-form-urlencoded serializer: pairs joined by "&", key and value by "=",
// space as "+", ASCII alphanumerics and *-._ unchanged, every other UTF-8 byte as %XX.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);
// The byte-serializer for one text (no "=" or "&" joining).
std::string form_urlencode_bytes(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;
// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD (the UTF-8 decoder's
// replacement rule).
std::string to_valid_utf8(std::string_view text);

// Text form of an error, for messages.
std::string_view to_string(parse_error e) noexcept;

}  // namespace norvel::url
