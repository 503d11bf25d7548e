// A small stand-in for the URL module's parser, linked into these tests only while the module is
// not built: absolute "scheme://host[:port]/path?query#fragment" and opaque "scheme:rest"
// addresses, scheme and host lower-cased, nothing more.
#include <algorithm>
#include <cctype>

#include "norvel/url/url.hpp"

namespace norvel::url {

struct detail_access {
  static url make(std::string href, std::uint32_t scheme_end, std::uint32_t host_start, std::uint32_t host_end,
                  std::uint32_t port, std::uint32_t path_start, bool authority) {
    url u;
    u.href_ = std::move(href);
    u.protocol_end_ = scheme_end + 1;
    u.host_start_ = host_start;
    u.host_end_ = host_end;
    u.port_ = port;
    u.pathname_start_ = path_start;
    u.has_authority_ = authority;
    u.has_opaque_path_ = !authority;
    return u;
  }
  static const url& self(const url& u) { return u; }
  static std::uint32_t scheme_end(const url& u) { return u.protocol_end_ - 1; }
  static std::uint32_t host_start(const url& u) { return u.host_start_; }
  static std::uint32_t host_end(const url& u) { return u.host_end_; }
  static std::uint32_t port(const url& u) { return u.port_; }
  static std::uint32_t path_start(const url& u) { return u.pathname_start_; }
  static bool authority(const url& u) { return u.has_authority_; }
};

namespace {
std::string lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}
}  // namespace

bool is_special_scheme(std::string_view s) noexcept {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) noexcept {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

tl::expected<url, parse_error> parse(std::string_view input, const url* base) {
  std::string in(input);
  auto colon = in.find(':');
  // A scheme needs a letter first and only letters, digits, '+', '-' or '.' before the first
  // colon; any other input is treated as relative.
  bool has_scheme = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(in[0]));
  if (has_scheme) {
    for (std::size_t i = 0; i < colon; ++i) {
      char c = in[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') has_scheme = false;
    }
  }
  if (!has_scheme) {
    if (!base || !base->has_host()) return tl::unexpected(parse_error::missing_scheme);
    std::string origin_part = base->href().substr(0, detail_access::path_start(*base));
    std::string rest = in;
    if (rest.empty() || rest[0] != '/') {
      std::string path(base->pathname());
      rest = path.substr(0, path.rfind('/') + 1) + rest;
    }
    return parse(origin_part + rest, nullptr);
  }
  std::string scheme = lower(in.substr(0, colon));
  std::string rest = in.substr(colon + 1);
  if (rest.rfind("//", 0) != 0) {
    return detail_access::make(scheme + ":" + rest, std::uint32_t(scheme.size()), 0, 0, 0xFFFFFFFFu,
                               std::uint32_t(scheme.size() + 1), false);
  }
  rest = rest.substr(2);
  // The authority runs to the first '/', '?' or '#'. User info with '@' is rejected, and only file
  // addresses may have an empty host.
  auto end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  std::string tail = end == std::string::npos ? std::string() : rest.substr(end);
  if (authority.find('@') != std::string::npos) return tl::unexpected(parse_error::invalid_credentials);
  std::string host = authority, port_text;
  // The port is split at the last colon unless a ']' appears, so a bracketed host keeps its colons
  // whole.
  if (auto p = authority.rfind(':'); p != std::string::npos && authority.find(']') == std::string::npos) {
    host = authority.substr(0, p);
    port_text = authority.substr(p + 1);
  }
  host = lower(host);
  if (host.empty() && scheme != "file") return tl::unexpected(parse_error::invalid_host);
  std::uint32_t port = 0xFFFFFFFFu;
  if (!port_text.empty()) {
    if (port_text.find_first_not_of("0123456789") != std::string::npos || port_text.size() > 5) {
      return tl::unexpected(parse_error::invalid_port);
    }
    port = std::uint32_t(std::stoul(port_text));
    if (port > 65535) return tl::unexpected(parse_error::invalid_port);
    if (default_port(scheme) == port) port = 0xFFFFFFFFu;
  }
  if (is_special_scheme(scheme) && (tail.empty() || tail[0] != '/')) tail = "/" + tail;
  std::string href = scheme + "://" + host;
  const auto host_start = std::uint32_t(scheme.size() + 3);
  const auto host_end = std::uint32_t(href.size());
  if (port != 0xFFFFFFFFu) href += ":" + std::to_string(port);
  const auto path_start = std::uint32_t(href.size());
  href += tail;
  return detail_access::make(href, std::uint32_t(scheme.size()), host_start, host_end, port, path_start, true);
}

std::string_view url::scheme() const { return std::string_view(href_).substr(0, protocol_end_ - 1); }
std::string_view url::protocol() const { return std::string_view(href_).substr(0, protocol_end_); }
bool url::has_host() const { return has_authority_; }
std::string_view url::host() const {
  return has_authority_ ? std::string_view(href_).substr(host_start_, host_end_ - host_start_) : std::string_view();
}
std::string_view url::hostname() const { return host(); }
std::optional<std::uint16_t> url::port() const {
  if (port_ == 0xFFFFFFFFu) return std::nullopt;
  return std::uint16_t(port_);
}
std::string_view url::pathname() const {
  std::string_view rest = std::string_view(href_).substr(pathname_start_);
  return rest.substr(0, rest.find_first_of("?#"));
}
std::optional<std::string_view> url::query() const {
  std::string_view rest = std::string_view(href_).substr(pathname_start_);
  auto q = rest.find('?');
  // A '?' that appears only after '#' belongs to the fragment, so there is no query.
  if (q == std::string_view::npos || rest.find('#') < q) return std::nullopt;
  rest = rest.substr(q + 1);
  return rest.substr(0, rest.find('#'));
}
std::string_view url::search() const {
  auto q = query();
  if (!q || q->empty()) return {};
  // The query view points into href_, so stepping back one byte takes in its '?'. An empty query
  // gives an empty search.
  return std::string_view(q->data() - 1, q->size() + 1);
}
bool url::is_special() const { return is_special_scheme(scheme()); }
norvel::url::origin url::origin() const {
  if (!has_authority_ || scheme() == "file" || !is_special()) return origin::make_opaque();
  return origin::make_tuple(std::string(scheme()), std::string(host()), port());
}
std::string url::host_port() const {
  std::string h(host());
  if (auto p = port()) h += ":" + std::to_string(*p);
  return h;
}

origin origin::make_tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port) {
  origin o;
  o.opaque_ = false;
  o.scheme_ = std::move(scheme);
  o.host_ = std::move(host);
  o.port_ = port;
  return o;
}

std::string origin::serialize() const {
  // An opaque origin serializes as "null".
  if (opaque_) return "null";
  std::string s = scheme_ + "://" + host_;
  if (port_) s += ":" + std::to_string(*port_);
  return s;
}

bool same_origin(const origin& a, const origin& b) noexcept {
  // Opaque origins never match, not even themselves.
  if (a.is_opaque() || b.is_opaque()) return false;
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

// Every parse_error maps to the same text.
std::string_view to_string(parse_error) noexcept { return "invalid URL"; }

}  // namespace norvel::url
