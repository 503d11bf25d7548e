// The web context's cookies: kept on disk across runs, and read for one address at a time as a web
// view would send them. Main thread only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "norvel/shell/gtk/main_loop.hpp"
#include "norvel/shell/window.hpp"

namespace norvel::shell::gtk::detail {

// Keeps the cookies of `manager` in an SQLite database in `data_dir` (its website data folder), so
// that a login survives a restart; cookies without an expiry still end with the process, as in a
// browser. They hold login sessions: the folder is made readable by the user alone (0700) and the
// database file too (0600), an existing folder or file included. Fails when the folder cannot be
// made so; the cookies then stay in memory.
[[nodiscard]] result<void> keep_cookies(WebKitWebsiteDataManager* manager, const std::filesystem::path& data_dir);

// Asks the cookie manager of `view`'s web context for the cookies of `href` and keeps the loop
// serving events (a nested wait) until it answers. Fails when the manager reports an error, or
// with errc::loop_ended when the loop ends first.
[[nodiscard]] result<std::vector<cookie>> read_cookies(main_loop& loop, WebKitWebView* view, const std::string& href);

}  // namespace norvel::shell::gtk::detail
