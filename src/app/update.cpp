#include "norvel/app/update.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "norvel/app/last_path.hpp"
#include "norvel/app/main_window.hpp"
#include "norvel/app/setup.hpp"
#include "norvel/app/texts.hpp"
#include "norvel/posix/unique_fd.hpp"

namespace norvel {

namespace {

constexpr std::string_view STATUS_SCRIPT_PREFIX = "document.getElementById('status').textContent = ";
constexpr std::uint64_t PERCENT = 100;

// Posted to the event loop; the script's result is not awaited and a failure is ignored.
void show_status(shell::window& splash, std::string_view text) { (void)splash.eval(status_script(text)); }

// Opens the main window when this caller is the first to set `window_opened`.
void open_main_window_once(shell::app& app, const shell::window_ref& splash, std::atomic<bool>& window_opened) {
  if (!window_opened.exchange(true)) open_main_window(app, splash);
}

// Creates or truncates an empty file; the folder is not created. True when it exists afterwards.
bool write_marker(const std::filesystem::path& path) {
  posix::unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd && fd.close();
}

// The signature check, then the update client's install (which ends the process when the
// installer starts). True when the install reported success.
bool verify_and_install(shell::app& app, const PendingUpdate& update) {
  auto& client = app.updater();
  if (!client.verify(update.update, update.bytes.bytes())) return false;
  return client.install(update.update, update.bytes.bytes()).has_value();
}

}  // namespace

std::string status_script(std::string_view text) {
  return std::string(STATUS_SCRIPT_PREFIX) + script_string(text);
}

std::uint64_t download_percentage(std::uint64_t total, std::optional<std::uint64_t> declared) {
  if (!declared || *declared == 0) return 0;
  return total * PERCENT / *declared;
}

void on_splash_loaded(const std::shared_ptr<shell::notify>& splash_loaded, const shell::page_load_event& ev) {
  if (ev.event == shell::page_load_event::kind::finished) splash_loaded->notify_one();
}

void startup_update(shell::app& app, shell::window_ref splash, std::shared_ptr<shell::notify> splash_loaded) {
  auto& tasks = app.tasks();
  auto window_opened = std::make_shared<std::atomic<bool>>(false);
  const auto deadline = tasks.now() + app.ctx().config.startup_update_limit.value_or(STARTUP_UPDATE_LIMIT);

  // The splash page, the texts, the check: one unit under the time limit. The limit abandons a
  // wait (for the page, or for the check, which the deadline ends), never the texts' request.
  std::optional<shell::update_description> found;
  const UiTexts* texts = &TEXTS_ID;
  if (splash_loaded->wait_until(deadline)) {
    texts = &ui_texts(*splash);
    show_status(*splash, texts->checking_for_updates);
    auto answer = app.updater().check({}, deadline);
    if (answer && *answer && tasks.now() < deadline) found = std::move(**answer);
  }
  if (!found) {
    open_main_window_once(app, splash, *window_opened);
    return;
  }

  auto last_progress = std::make_shared<last_progress_mark>();
  last_progress->at = tasks.now();
  tasks.spawn([&app, splash, window_opened, last_progress] {
    download_watchdog(app, splash, window_opened, last_progress);
  });
  show_status(*splash, fill_number(texts->downloading_update, 0));

  std::uint64_t total = 0;
  std::uint64_t shown = 0;
  auto progress = [&](std::uint64_t chunk_len, std::optional<std::uint64_t> declared) {
    {
      std::lock_guard lock(last_progress->mu);
      last_progress->at = tasks.now();
    }
    total += chunk_len;
    const auto percent = download_percentage(total, declared);
    if (percent == shown) return;
    shown = percent;
    show_status(*splash, fill_number(texts->downloading_update, percent));
  };
  auto bytes = app.updater().download(*found, progress);
  if (!bytes) {
    open_main_window_once(app, splash, *window_opened);
    return;
  }

  PendingUpdate update{std::move(*found), std::move(*bytes)};
  if (window_opened->exchange(true)) {
    // The watchdog opened the main window while the download went on.
    store_pending_update(app, std::move(update));
    return;
  }
  if (!install_update(app, update)) open_main_window(app, splash);
}

void download_watchdog(shell::app& app, shell::window_ref splash, std::shared_ptr<std::atomic<bool>> window_opened,
                       std::shared_ptr<last_progress_mark> last_progress) {
  auto& tasks = app.tasks();
  while (!window_opened->load()) {
    if (!tasks.sleep_until(tasks.now() + WATCHDOG_TICK)) return;
    std::chrono::steady_clock::time_point last;
    {
      std::lock_guard lock(last_progress->mu);
      last = last_progress->at;
    }
    if (tasks.now() - last > DOWNLOAD_STALL_LIMIT) open_main_window_once(app, splash, *window_opened);
  }
}

void open_main_window(shell::app& app, shell::window_ref splash) {
  (void)app.post([&app, splash = std::move(splash)] { open_main_window_task(app, splash); });
}

void open_main_window_task(shell::app& app, const shell::window_ref& splash) {
  (void)create_main_window(app, false);
  if (splash) (void)splash->destroy();
}

void background_update(shell::app& app) {
  if (app.state<Desktop>().pending_update.with([](auto& v) { return v.has_value(); })) return;
  auto answer = app.updater().check();
  if (!answer || !*answer) return;
  auto bytes = app.updater().download(**answer, {});
  if (!bytes) return;
  store_pending_update(app, PendingUpdate{std::move(**answer), std::move(*bytes)});
}

void update_loop(shell::app& app) {
  auto& tasks = app.tasks();
  while (tasks.sleep_until(tasks.now() + UPDATE_LOOP_PERIOD)) background_update(app);
}

void store_pending_update(shell::app& app, PendingUpdate update) {
  std::optional<PendingUpdate> older;  // freed outside the lock
  app.state<Desktop>().pending_update.with([&](auto& v) {
    older = std::exchange(v, std::move(update));
  });
  older.reset();
  for (const auto& w : app.windows()) emit_to_page(*w, "update-ready", true);
}

bool install_update(shell::app& app, const PendingUpdate& update) {
  const auto marker = config_file_path(app, SHOW_AFTER_UPDATE);
  if (marker) (void)write_marker(*marker);
  if (verify_and_install(app, update)) return true;
  if (marker) (void)::unlink(marker->c_str());
  return false;
}

void on_run_event(shell::app& app, shell::run_event e) {
  if (e != shell::run_event::exit) return;
  // The lock is held through the signature check and the install; no marker on this path.
  app.state<Desktop>().pending_update.with([&](auto& v) {
    std::optional<PendingUpdate> taken = std::exchange(v, std::nullopt);
    if (taken) (void)verify_and_install(app, *taken);
  });
}

}  // namespace norvel
