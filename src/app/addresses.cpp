#include "norvel/app/addresses.hpp"

#include <cstdlib>
#include <mutex>

#ifndef NORVEL_DASHBOARD_ORIGIN
#error "NORVEL_DASHBOARD_ORIGIN must be defined by the build"
#endif

namespace norvel {

namespace {

url::url parse_fixed(std::string_view text) {
  auto u = url::parse(text);
  if (!u) std::abort();  // fixed texts always parse
  return *u;
}

std::once_flag pages_once;
url::url* pages_value = nullptr;

}  // namespace

std::string_view builtin_dashboard_origin() { return NORVEL_DASHBOARD_ORIGIN; }

url::url dashboard_url_from(const std::optional<std::string>& desktop_url) {
  if (desktop_url && url::is_valid_utf8(*desktop_url)) {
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
