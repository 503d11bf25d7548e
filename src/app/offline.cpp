#include "norvel/app/offline.hpp"

#include <algorithm>

#include "norvel/app/addresses.hpp"
#include "norvel/app/main_window.hpp"
#include "norvel/app/texts.hpp"

namespace norvel {

void watch_navigation_errors(shell::app& app, const shell::window_ref& main) {
  // The handler reaches the window through the reference the shell passes; holding none of its
  // own keeps the window from owning itself.
  auto way_back = std::make_shared<offline_return>();
  (void)main->on_navigation_completed([&app, way_back](shell::window& w, const shell::navigation_completed& ev) {
    on_navigation_completed(app, w.shared_from_this(), ev, way_back);
  });
}

bool needs_offline_page(const shell::navigation_completed& ev, const url::url& source) {
  if (ev.is_success) return false;
  if (std::find(IGNORED_WEB_ERRORS.begin(), IGNORED_WEB_ERRORS.end(), ev.web_error_status) != IGNORED_WEB_ERRORS.end())
    return false;
  if (ev.http_status_code != 0) return false;
  if (same_origin(source, PAGES_URL())) return false;
  return true;
}

void on_navigation_completed(shell::app& app, const shell::window_ref& main, const shell::navigation_completed& ev,
                             const std::shared_ptr<offline_return>& way_back) {
  if (!main) return;
  if (ev.is_success) return;
  auto source = main->url();
  if (!source) return;
  if (!needs_offline_page(ev, *source)) return;
  app.tasks().spawn([&app, main, failed = *source, way_back] { show_offline_page(app, main, failed, way_back); });
}

std::optional<url::url> offline_address(const url::url& failed, std::string_view language) {
  auto page = url::join(PAGES_URL(), "offline.html");
  if (!page) return std::nullopt;
  std::string text = page->href();
  if (auto hash = text.find('#'); hash != std::string::npos) text.erase(hash);
  if (auto q = text.find('?'); q != std::string::npos) text.erase(q);
  text += '?';
  text += url::form_urlencode({{"to", failed.href()}, {"lang", std::string(language)}});
  auto u = url::parse(text);
  if (!u) return std::nullopt;
  return *u;
}

std::string return_script(const url::url& offline, const url::url& failed) {
  return "if (location.href === " + script_string(offline.href()) + ") location.replace(" +
         script_string(failed.href()) + ")";
}

void show_offline_page(shell::app& app, const shell::window_ref& main, const url::url& failed,
                       const std::shared_ptr<offline_return>& way_back) {
  if (!url::join(PAGES_URL(), "offline.html")) return;
  const auto& texts = ui_texts(*main);
  auto address = offline_address(failed, texts.language);
  if (!address) return;
  if (!main->navigate(*address)) return;
  if (way_back) way_back->stands_in_for(app, main, failed, *address);
}

void offline_return::stands_in_for(shell::app& app, const shell::window_ref& main, const url::url& failed,
                                   const url::url& offline) {
  const auto scheme = failed.scheme();
  if (scheme != "http" && scheme != "https") return;
  {
    std::lock_guard lock(m_);
    target_ = target{failed, offline, app.tasks().now(), ++serial_};
    if (running_) return;  // the running task takes the new address at its next step
    running_ = true;
  }
  app.tasks().spawn([self = shared_from_this(), &app, weak = std::weak_ptr<shell::window>(main)] {
    self->run(app, weak);
  });
}

void offline_return::run(shell::app& app, std::weak_ptr<shell::window> main) {
  auto& tasks = app.tasks();
  std::optional<std::chrono::steady_clock::time_point> last_probe;  // when the last probe ended
  for (;;) {
    target t;
    {
      std::lock_guard lock(m_);
      if (!target_) {
        running_ = false;
        return;
      }
      t = *target_;
    }
    // The wait before this probe: after the offline page was shown, and after the last probe.
    auto due = t.shown + OFFLINE_RETRY_WAIT;
    if (last_probe) due = std::max(due, *last_probe + OFFLINE_RETRY_WAIT);
    if (tasks.now() < due) {
      if (!tasks.sleep_until(due)) break;  // the runtime is stopping
      continue;  // the address may have changed meanwhile
    }
    // A window that has closed (or was made again meanwhile) shows no offline page any more.
    auto window = main.lock();
    if (!window || app.get_window(window->label()) != window) break;
    const bool answered = app.probe().answers(t.failed, tasks.now() + PROBE_TIME_LIMIT);
    last_probe = tasks.now();
    if (!answered) continue;
    {
      std::lock_guard lock(m_);
      // Another offline page was shown meanwhile: its own address is asked next.
      if (!target_ || target_->serial != t.serial) continue;
      target_.reset();
    }
    // The offline page gives way once; a window that has left it meanwhile stays where it is.
    (void)window->eval(return_script(t.offline, t.failed));
  }
  std::lock_guard lock(m_);
  target_.reset();
  running_ = false;
}

}  // namespace norvel
