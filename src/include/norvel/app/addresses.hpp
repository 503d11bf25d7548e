// The dashboard address (`DASHBOARD_URL`, from DESKTOP_URL or the built-in origin) and the
// shell's local pages origin (`PAGES_URL`). Built once; any thread may read them afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "norvel/url/url.hpp"

namespace norvel {

// The built-in dashboard origin (a build-time setting).
[[nodiscard]] std::string_view builtin_dashboard_origin();

// Reads DESKTOP_URL and parses it unchanged (no trimming beyond the URL parser's own); anything
// that is not set, not valid UTF-8 or not an absolute URL gives the built-in origin.
[[nodiscard]] url::url init_dashboard_url();
// The same rule for a given value of the variable (nullopt: not set).
[[nodiscard]] url::url dashboard_url_from(const std::optional<std::string>& desktop_url);

// The process-wide dashboard address; the first call, from any thread, builds it exactly once.
[[nodiscard]] const url::url& DASHBOARD_URL();

// Fixes `PAGES_URL` to the shell's pages origin. Only the first call has an effect; call it
// (from the setup hook) before the first use of PAGES_URL. Returns the value in force.
const url::url& init_pages_url(const url::url& shell_pages_origin);
// The shell's local pages origin; http://127.0.0.1/ when init_pages_url was never called.
[[nodiscard]] const url::url& PAGES_URL();

// The text form of a URL's origin ("null" for an opaque one, no trailing "/").
[[nodiscard]] std::string origin_text(const url::url& u);
// Whether a URL has the same (tuple) origin as another.
[[nodiscard]] bool same_origin(const url::url& a, const url::url& b);

}  // namespace norvel
