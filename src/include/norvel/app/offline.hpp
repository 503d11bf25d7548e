// The offline fallback of the main window: watching its loads and opening the embedded offline
// page when the server gave no answer. The watch runs on the main thread; the offline page is
// opened from a task of the task runtime.
#pragma once

#include <array>

#include "norvel/shell/app.hpp"

namespace norvel {

// Failed loads with these statuses never open the offline page: connection aborted, canceled.
inline constexpr std::array<int, 2> IGNORED_WEB_ERRORS{shell::web_error::connection_aborted,
                                                     shell::web_error::operation_canceled};

// Registers on_navigation_completed with the main window's web view.
void watch_navigation_errors(shell::app& app, const shell::window_ref& main);

// Whether a completed load of `source` calls for the offline page.
[[nodiscard]] bool needs_offline_page(const shell::navigation_completed& ev, const url::url& source);

// The end of a top-level navigation of the main window.
void on_navigation_completed(shell::app& app, const shell::window_ref& main, const shell::navigation_completed& ev);

// PAGES_URL joined with "offline.html", with the query to=<failed>&lang=<language>.
[[nodiscard]] std::optional<url::url> offline_address(const url::url& failed, std::string_view language);

// Navigates the main window to the offline page (the body of the offline task).
void show_offline_page(const shell::window_ref& main, const url::url& failed);

}  // namespace norvel
