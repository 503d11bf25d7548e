// The update flow: the start-up task with the splash window and its download watchdog, opening
// the main window after it, the background check and its loop, the pending update, its
// installation and the installation at exit. The tasks run on worker threads; the hooks and
// open_main_window_task on the main thread; the rest on the thread of its caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "norvel/app/desktop.hpp"
#include "norvel/shell/app.hpp"

namespace norvel {

// The time limit over waiting for the splash page and the check at start.
inline constexpr std::chrono::seconds STARTUP_UPDATE_LIMIT{8};
// The watchdog's tick, and how long a download may go without a chunk before it opens the main
// window.
inline constexpr std::chrono::seconds WATCHDOG_TICK{1};
inline constexpr std::chrono::seconds DOWNLOAD_STALL_LIMIT{30};
// The pause of the background loop, measured from the end of one run to the start of the next.
inline constexpr std::chrono::seconds UPDATE_LOOP_PERIOD{14400};

// The time of the last received download chunk.
struct last_progress_mark {
  std::mutex mu;
  std::chrono::steady_clock::time_point at;
};

// The script that writes a status text into the splash page's status line.
[[nodiscard]] std::string status_script(std::string_view text);
// The whole-number percentage of `total` received bytes out of `declared` (0 without a known,
// non-zero length; not capped at 100).
[[nodiscard]] std::uint64_t download_percentage(std::uint64_t total, std::optional<std::uint64_t> declared);

// The splash window's page-load hook: a finished load wakes `splash_loaded`.
void on_splash_loaded(const std::shared_ptr<shell::notify>& splash_loaded, const shell::page_load_event& ev);

// The start-up task: the splash page, the check under the time limit, then the main window, or
// the download with its percentage and the installation.
void startup_update(shell::app& app, shell::window_ref splash, std::shared_ptr<shell::notify> splash_loaded);

// Opens the main window when a download has had no chunk for longer than the stall limit, unless
// the main window has been opened already; ends once `window_opened` is set.
void download_watchdog(shell::app& app, shell::window_ref splash, std::shared_ptr<std::atomic<bool>> window_opened,
                       std::shared_ptr<last_progress_mark> last_progress);

// Posts open_main_window_task; does not wait.
void open_main_window(shell::app& app, shell::window_ref splash);
// Creates the main window (visible), then destroys the splash window; each result ignored.
void open_main_window_task(shell::app& app, const shell::window_ref& splash);

// One background run: unless an update is pending, check, download and keep it as pending.
void background_update(shell::app& app);
// Runs background_update after every pause of UPDATE_LOOP_PERIOD; ends only when the task
// runtime stops its sleep.
void update_loop(shell::app& app);

// Keeps an update as the pending one (replacing an older one) and tells every open page
// "update-ready".
void store_pending_update(shell::app& app, PendingUpdate update);
// Writes the marker, checks the signature again and has the update client install; false (the
// marker removed again) when it could not be installed. The process ends when the installer
// starts.
[[nodiscard]] bool install_update(shell::app& app, const PendingUpdate& update);

// The run-event hook: at the exit event a pending update is verified and installed.
void on_run_event(shell::app& app, shell::run_event e);

}  // namespace norvel
