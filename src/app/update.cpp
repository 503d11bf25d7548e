#include "norvel/app/update.hpp"

#include <atomic>
#include <chrono>

#include "norvel/app/main_window.hpp"

namespace norvel {

void on_splash_loaded(const std::shared_ptr<shell::notify>& splash_loaded, const shell::page_load_event& ev) {
  if (ev.event == shell::page_load_event::kind::finished) splash_loaded->notify_one();
}

void startup_update(shell::app& app, shell::window_ref splash, std::shared_ptr<shell::notify> splash_loaded) {
  auto window_opened = std::make_shared<std::atomic<bool>>(false);
  const auto deadline = app.tasks().now() + std::chrono::seconds(8);
  (void)splash_loaded->wait_until(deadline);
  // The update check at start comes here; until then the main window opens once the splash
  // page has loaded (or the time limit has passed).
  if (!window_opened->exchange(true)) open_main_window(app, std::move(splash));
}

void open_main_window(shell::app& app, shell::window_ref splash) {
  (void)app.post([&app, splash = std::move(splash)] { open_main_window_task(app, splash); });
}

void open_main_window_task(shell::app& app, const shell::window_ref& splash) {
  (void)create_main_window(app, false);
  if (splash) (void)splash->destroy();
}

void store_pending_update(shell::app& app, PendingUpdate update) {
  app.state<Desktop>().pending_update.with([&](auto& v) { v = std::move(update); });
  for (const auto& w : app.windows()) emit_to_page(*w, "update-ready", true);
}

bool install_update(shell::app& app, const PendingUpdate& update) {
  // The update client's installation is not in place yet: nothing can be installed.
  (void)app;
  (void)update;
  return false;
}

void on_run_event(shell::app& app, shell::run_event e) {
  // Installing a pending update at exit comes with the update client.
  (void)app;
  (void)e;
}

}  // namespace norvel
