#include "norvel/app/addresses.hpp"

#include <cstdlib>
#include <mutex>

#ifndef NORVEL_DASHBOARD_ORIGIN
#error "NORVEL_DASHBOARD_ORIGIN must be defined by the build"
#endif

namespace norvel {

namespace {

// Strict UTF-8 check (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

url::url parse_fixed(std::string_view text) {
  auto u = url::parse(text);
  if (!u) std::abort();  // fixed texts always parse
  return *u;
}

std::once_flag pages_once;
url::url* pages_value = nullptr;

}  // namespace

namespace detail {
bool is_valid_utf8(std::string_view s) { return valid_utf8(s); }
}  // namespace detail

std::string_view builtin_dashboard_origin() { return NORVEL_DASHBOARD_ORIGIN; }

url::url dashboard_url_from(const std::optional<std::string>& desktop_url) {
  if (desktop_url && valid_utf8(*desktop_url)) {
    if (auto u = url::parse(*desktop_url)) return *u;
  }
  return parse_fixed(builtin_dashboard_origin());
}

url::url init_dashboard_url() {
  const char* v = std::getenv("DESKTOP_URL");
  return dashboard_url_from(v ? std::optional<std::string>(v) : std::nullopt);
}

const url::url& DASHBOARD_URL() {
  static const url::url value = init_dashboard_url();
  return value;
}

const url::url& init_pages_url(const url::url& shell_pages_origin) {
  std::call_once(pages_once, [&] { pages_value = new url::url(shell_pages_origin); });
  return *pages_value;
}

const url::url& PAGES_URL() {
  std::call_once(pages_once, [] { pages_value = new url::url(parse_fixed("http://127.0.0.1/")); });
  return *pages_value;
}

std::string origin_text(const url::url& u) { return u.origin().serialize(); }

bool same_origin(const url::url& a, const url::url& b) { return url::same_origin(a.origin(), b.origin()); }

}  // namespace norvel
