// The main window: its creation with every option, its page-load and window-event hooks, and the
// delivery of page events. create_main_window and the hooks: main thread; emit_to_page: any thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "norvel/shell/app.hpp"

namespace norvel {

// The major version used when the web engine's version cannot be read.
inline constexpr std::string_view FALLBACK_MAJOR_VERSION = "130";

// The engine version text cut before its first "." (the whole text without a dot); the fallback
// when there is no version.
[[nodiscard]] std::string major_version(const std::optional<std::string>& engine_version);
// The user agent of the main window, of five pieces around the major version.
[[nodiscard]] std::string main_user_agent(std::string_view major);

// The options of the main window (without building it).
[[nodiscard]] shell::window_options main_window_options(shell::app& app, bool hidden,
                                                       std::optional<url::url> start = std::nullopt);

// Builds the main window; at a hidden start it is minimized and then shown. Its start address is
// `start` when given (a notification's link), else the remembered page (load_last_path).
[[nodiscard]] shell::result<shell::window_ref> create_main_window(shell::app& app, bool hidden,
                                                                  std::optional<url::url> start = std::nullopt);
// The main window; when the user has closed it while other windows keep the application running,
// it is made again as at start (on `start` when given), and stays none during the start-up phase,
// before it was first made. Main thread.
[[nodiscard]] shell::window_ref main_window_or_again(shell::app& app, std::optional<url::url> start = std::nullopt);

// The page-load hook: a finished load of an excluded page clears the unread count and the badge.
void on_main_page_load(shell::app& app, shell::window& view, const shell::page_load_event& ev);

// The window-event hook with its kept maximized state.
void on_main_window_event(shell::app& app, const shell::window_event& ev, const shell::window_ref& main,
                          std::atomic<bool>& maximized);

// A text as a double-quoted script string literal.
[[nodiscard]] std::string script_string(std::string_view text);
// The script that delivers a page event to the bridge.
[[nodiscard]] std::string emit_script(std::string_view name, bool value);
// Delivers a page event to the bridge of a window's page; does not wait.
void emit_to_page(shell::window& w, std::string_view name, bool value);

}  // namespace norvel
