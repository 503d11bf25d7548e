// The cookies a web view would send to an address, read from its web context's cookie manager.
// Main thread only.
#pragma once

#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "norvel/shell/gtk/main_loop.hpp"
#include "norvel/shell/window.hpp"

namespace norvel::shell::gtk::detail {

// Asks the cookie manager of `view`'s web context for the cookies of `href` and keeps the loop
// serving events (a nested wait) until it answers. Fails when the manager reports an error, or
// with errc::loop_ended when the loop ends first.
[[nodiscard]] result<std::vector<cookie>> read_cookies(main_loop& loop, WebKitWebView* view, const std::string& href);

}  // namespace norvel::shell::gtk::detail
