// URL serialization into the url value, its component getters, origins and scheme tables.
#include <limits>

#include "record.hpp"

namespace norvel::url::detail {
namespace {
// Inputs above this size are refused: component offsets are 32-bit and encoding can triple a text.
constexpr std::size_t max_href = 0x7FFFFFFFu;
}  // namespace
}  // namespace norvel::url::detail

namespace norvel::url::detail {

// Compares the scheme byte for byte, so only lowercase spellings match: "HTTP" gives kind_none.
// Every special-scheme test in this file (is_special_scheme, default_port) goes through here and
// so shares that rule.
scheme_kind kind_of(std::string_view scheme) noexcept {
  if (scheme == "http") return kind_http;
  if (scheme == "https") return kind_https;
  if (scheme == "ws") return kind_ws;
  if (scheme == "wss") return kind_wss;
  if (scheme == "ftp") return kind_ftp;
  if (scheme == "file") return kind_file;
  return kind_none;
}

}  // namespace norvel::url::detail

namespace norvel::url {

// Holds the two conversions between a parser record and a url. build writes the href text and
// records where each component starts and ends; to_record reads those components back through the
// url getters.
struct detail_access {
  static tl::expected<url, parse_error> build(detail::record&& r) {
    url u;
    std::string& out = u.href_;
    std::size_t estimate = r.scheme.size() + r.username.size() + r.password.size() + 16 +
                           (r.host ? r.host->size() : 0) + r.opaque.size() + r.path.text().size() + (r.query ? r.query->size() : 0) +
                           (r.fragment ? r.fragment->size() : 0);
    // The length is checked before anything is written. Every offset is at most the estimate, so
    // each uint32 cast below fits and stays below npos32, which the getters read as absent.
    if (estimate >  detail::max_href) return tl::unexpected(parse_error::invalid_input);
    out.reserve(estimate);

    out += r.scheme;
    out.push_back(':');
    // protocol_end_ points just past the ':', so scheme() drops one character and protocol() keeps
    // it.
    u.protocol_end_ = static_cast<std::uint32_t>(out.size());
    u.scheme_kind_ = r.kind;
    if (r.host) {
      u.has_authority_ = true;
      out += "//";
      if (r.has_credentials()) {
        out += r.username;
        // With a password, href_[username_end_] is the ':' that password() checks for. With a
        // username alone it is the '@', and password() returns empty.
        u.username_end_ = static_cast<std::uint32_t>(out.size());
        if (!r.password.empty()) {
          out.push_back(':');
          out += r.password;
        }
        out.push_back('@');
      } else {
        // Without credentials, username_end_ equals host_start_, so username() and password() both
        // return empty views.
        u.username_end_ = static_cast<std::uint32_t>(out.size());
      }
      u.host_start_ = static_cast<std::uint32_t>(out.size());
      out += *r.host;
      u.host_end_ = static_cast<std::uint32_t>(out.size());
      // port_ is written only when a port exists. The getters compare port_ with npos32 to tell
      // whether a port is present.
      if (r.port) {
        out.push_back(':');
        out += std::to_string(*r.port);
        u.port_ = *r.port;
      }
    } else {
      // Without a host, every authority offset collapses to protocol_end_, and the getters return
      // empty because has_authority_ is false.
      u.username_end_ = u.host_start_ = u.host_end_ = u.protocol_end_;
      if (!r.opaque_path && r.path.size() > 1 && r.path.first().empty()) out += "/.";
    }
    // pathname_start_ is taken after the "/." prefix, so pathname() and to_record see "//x" and a
    // round trip keeps the path unchanged.
    u.pathname_start_ = static_cast<std::uint32_t>(out.size());
    if (r.opaque_path) {
      u.has_opaque_path_ = true;
      out += r.opaque;
    } else {
      out += r.path.text();
    }
    if (r.query) {
      // search_start_ and hash_start_ point at the '?' and '#' themselves. query() and fragment()
      // skip that character, while search() and hash() keep it.
      u.search_start_ = static_cast<std::uint32_t>(out.size());
      out.push_back('?');
      out += *r.query;
    }
    if (r.fragment) {
      u.hash_start_ = static_cast<std::uint32_t>(out.size());
      out.push_back('#');
      out += *r.fragment;
    }
    return u;
  }

  // Rebuilds a record from a url so it can serve as a parse base. It fills the caller's storage
  // and returns its address. The host and query fields are set only when the url has them.
  static const detail::record* to_record(const url& u, detail::record& r) {
    r.scheme = std::string(u.scheme());
    r.kind = static_cast<detail::scheme_kind>(u.scheme_kind_);
    r.username = std::string(u.username());
    r.password = std::string(u.password());
    if (u.has_authority_) r.host = std::string(u.host());
    r.port = u.port();
    r.opaque_path = u.has_opaque_path_;
    std::string_view path = u.pathname();
    if (r.opaque_path) {
      r.opaque = std::string(path);
    } else {
      // assign counts one segment per '/': "/a/b" gives 2 segments, and "/" gives 1 empty segment.
      r.path.assign(path);
    }
    if (auto q = u.query()) r.query = std::string(*q);
    if (auto f = u.fragment()) r.fragment = std::string(*f);
    return &r;
  }
};

}  // namespace norvel::url

namespace norvel::url::detail {

tl::expected<url, parse_error> build(record&& r) { return detail_access::build(std::move(r)); }
const record* record_of_base(const url& base, record& storage) { return detail_access::to_record(base, storage); }

}  // namespace norvel::url::detail

namespace norvel::url {

namespace {
// Marks an absent offset or port. It lies outside the 16-bit port range and above every offset
// that build allows.
constexpr std::uint32_t npos32 = 0xFFFFFFFFu;
}

origin origin::make_tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port) {
  origin o;
  o.opaque_ = false;
  if (port && default_port(scheme) == *port) port.reset();
  o.scheme_ = std::move(scheme);
  o.host_ = std::move(host);
  o.port_ = port;
  return o;
}

std::string origin::serialize() const {
  if (opaque_) return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  return out;
}

// An opaque origin is unequal to everything, even to itself. A tuple origin must match in scheme,
// host and port.
bool same_origin(const origin& a, const origin& b) noexcept {
  if (a.is_opaque() || b.is_opaque()) return false;
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

std::string_view url::scheme() const {
  // The zero guard keeps the subtraction from wrapping. For "https:", protocol_end_ is 6 and the
  // result is "https".
  return std::string_view(href_).substr(0, protocol_end_ == 0 ? 0 : protocol_end_ - 1);
}
std::string_view url::protocol() const { return std::string_view(href_).substr(0, protocol_end_); }

std::string_view url::username() const {
  if (!has_authority_) return {};
  std::size_t start = protocol_end_ + 2;
  return std::string_view(href_).substr(start, username_end_ - start);
}

std::string_view url::password() const {
  if (!has_authority_ || username_end_ >= host_start_ || href_[username_end_] != ':') return {};
  return std::string_view(href_).substr(username_end_ + 1, host_start_ - username_end_ - 2);
}

bool url::has_credentials() const { return !username().empty() || !password().empty(); }
bool url::has_host() const { return has_authority_; }

std::string_view url::host() const {
  if (!has_authority_) return {};
  return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}
std::string_view url::hostname() const { return host(); }

std::optional<std::uint16_t> url::port() const {
  if (port_ == npos32) return std::nullopt;
  return static_cast<std::uint16_t>(port_);
}

std::string_view url::port_text() const {
  if (port_ == npos32) return {};
  // Reads the port digits exactly as written, from just after the ':' at host_end_ up to the start
  // of the path.
  std::size_t start = host_end_ + 1;
  return std::string_view(href_).substr(start, pathname_start_ - start);
}

std::string_view url::pathname() const {
  // The path ends at the '?' if present, otherwise at the '#', otherwise at the end of href_.
  std::size_t end = search_start_ != npos32 ? search_start_ : hash_start_ != npos32 ? hash_start_ : href_.size();
  return std::string_view(href_).substr(pathname_start_, end - pathname_start_);
}

bool url::has_opaque_path() const { return has_opaque_path_; }

std::optional<std::string_view> url::query() const {
  if (search_start_ == npos32) return std::nullopt;
  std::size_t end = hash_start_ != npos32 ? hash_start_ : href_.size();
  // For a lone "?" this returns a present but empty view. search() returns empty both for a lone
  // "?" and for no query at all.
  return std::string_view(href_).substr(search_start_ + 1, end - search_start_ - 1);
}

std::string_view url::search() const {
  if (search_start_ == npos32) return {};
  std::size_t end = hash_start_ != npos32 ? hash_start_ : href_.size();
  if (end - search_start_ <= 1) return {};
  return std::string_view(href_).substr(search_start_, end - search_start_);
}

std::optional<std::string_view> url::fragment() const {
  if (hash_start_ == npos32) return std::nullopt;
  return std::string_view(href_).substr(hash_start_ + 1);
}

std::string_view url::hash() const {
  // A lone "#" gives an empty hash, while fragment() still reports an empty fragment as present.
  if (hash_start_ == npos32 || hash_start_ + 1 == href_.size()) return {};
  return std::string_view(href_).substr(hash_start_);
}

bool url::is_special() const { return scheme_kind_ != detail::kind_none; }

norvel::url::origin url::origin() const {
  using detail::scheme_kind;
  // The special schemes other than file get a tuple origin, and file gets an opaque origin.
  // Non-special schemes fall through to the blob check.
  switch (static_cast<scheme_kind>(scheme_kind_)) {
    case detail::kind_http:
    case detail::kind_https:
    case detail::kind_ws:
    case detail::kind_wss:
    case detail::kind_ftp:
      return norvel::url::origin::make_tuple(std::string(scheme()), std::string(host()), port());
    case detail::kind_file:
      return norvel::url::origin::make_opaque();
    case detail::kind_none:
      break;
  }
  // The path is parsed on its own, with no base. Only an http or https inner URL passes on its
  // origin; anything else, including a parse failure, yields an opaque origin.
  if (scheme() == "blob") {
    // A blob URL's origin is that of the URL in its path, when that is http or https.
    auto inner = parse(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
  }
  return norvel::url::origin::make_opaque();
}

// Appends the port text taken from href_ rather than formatting port_, so the output keeps the
// serialized digits.
std::string url::host_port() const {
  std::string out(host());
  if (port_ != npos32) {
    out.push_back(':');
    out += port_text();
  }
  return out;
}

bool is_special_scheme(std::string_view scheme) noexcept { return detail::kind_of(scheme) != detail::kind_none; }

// Looks up the scheme through kind_of, so only lowercase names have a default port, and file has
// none.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  switch (detail::kind_of(scheme)) {
    case detail::kind_http:
    case detail::kind_ws:
      return 80;
    case detail::kind_https:
    case detail::kind_wss:
      return 443;
    case detail::kind_ftp:
      return 21;
    default:
      return std::nullopt;
  }
}

// The return after the switch covers values outside the listed enumerators.
std::string_view to_string(parse_error e) noexcept {
  switch (e) {
    case parse_error::invalid_input: return "invalid URL";
    case parse_error::missing_scheme: return "relative URL without a base";
    case parse_error::invalid_host: return "invalid host";
    case parse_error::invalid_port: return "invalid port";
    case parse_error::invalid_credentials: return "invalid credentials";
  }
  return "invalid URL";
}

}  // namespace norvel::url
