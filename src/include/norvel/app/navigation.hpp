// The navigation rule, popups and web permission requests: the handlers every window with
// dashboard content carries. Main thread (the handlers are called by the shell's event loop).
#pragma once

#include <atomic>
#include <cstdint>

#include "norvel/shell/app.hpp"

namespace norvel {

// Numbers the popups from 0, process-wide.
extern std::atomic<std::uint64_t> POPUP_COUNTER;

// True: the address may be shown in the window. Mail and web links elsewhere go to the system
// opener and are refused.
[[nodiscard]] bool allow_navigation(shell::app& app, const url::url& address);

// A popup labelled "popup-<n>" when the rule allows the address; deny otherwise.
[[nodiscard]] shell::new_window_response handle_new_window(shell::app& app, const url::url& address,
                                                           const shell::new_window_features& features);

// Every web permission request is refused.
[[nodiscard]] shell::permission_state deny_permission_request(shell::window& view, shell::permission_kind kind);

// Sets the navigation, new-window, download and permission handlers on `options`.
void install_webview_handlers(shell::window_options& options, shell::app& app);

}  // namespace norvel
