// The update flow's entry points used by the rest of the application: the start-up task with the
// splash window, opening the main window after it, the pending update and its installation.
// Tasks run on worker threads; open_main_window_task on the main thread.
#pragma once

#include <memory>

#include "norvel/app/desktop.hpp"
#include "norvel/shell/app.hpp"

namespace norvel {

// The splash window's page-load hook: a finished load wakes `splash_loaded`.
void on_splash_loaded(const std::shared_ptr<shell::notify>& splash_loaded, const shell::page_load_event& ev);

// The start-up task: waits for the splash page (at most 8 seconds), then opens the main window.
void startup_update(shell::app& app, shell::window_ref splash, std::shared_ptr<shell::notify> splash_loaded);

// Posts open_main_window_task; does not wait.
void open_main_window(shell::app& app, shell::window_ref splash);
// Creates the main window (visible), then destroys the splash window; each result ignored.
void open_main_window_task(shell::app& app, const shell::window_ref& splash);

// Keeps an update as the pending one and tells every open page "update-ready".
void store_pending_update(shell::app& app, PendingUpdate update);
// Installs an update; false when it could not be installed (the process ends on success).
[[nodiscard]] bool install_update(shell::app& app, const PendingUpdate& update);

// The run-event hook.
void on_run_event(shell::app& app, shell::run_event e);

}  // namespace norvel
