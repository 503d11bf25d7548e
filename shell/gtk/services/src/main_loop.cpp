// The main-thread event loop: idle sources of the default main context, and gtk_main.
#include "norvel/shell/gtk/main_loop.hpp"

#include <gtk/gtk.h>

#include "norvel/shell/gtk/handles.hpp"

namespace norvel::shell::gtk {

namespace {

struct closure {
  std::function<void()> fn;
  const main_loop* loop;
};

gboolean run_closure(gpointer data) {
  auto* c = static_cast<closure*>(data);
  if (!c->loop->ended()) c->fn();
  return G_SOURCE_REMOVE;
}

void free_closure(gpointer data) { delete static_cast<closure*>(data); }

gboolean quit_gtk(gpointer) {
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

main_loop::main_loop() : main_thread_(std::this_thread::get_id()) {}

result<void> main_loop::post(std::function<void()> fn) {
  if (ended()) return fail(errc::loop_ended, "the event loop has ended");
  // An idle source at default priority: always deferred (also on the main thread) and dispatched
  // in the order of attachment among sources of the same priority.
  attach_idle(g_main_context_default(), G_PRIORITY_DEFAULT, run_closure, new closure{std::move(fn), this},
              free_closure);
  return {};
}

result<void> main_loop::post_after_events(std::function<void()> fn) {
  if (ended()) return fail(errc::loop_ended, "the event loop has ended");
  // Below the display's events (default priority) and GTK's layout and drawing.
  attach_idle(g_main_context_default(), G_PRIORITY_DEFAULT_IDLE, run_closure, new closure{std::move(fn), this},
              free_closure);
  return {};
}

result<void> main_loop::run_or_post(std::function<void()> fn) {
  if (ended()) return fail(errc::loop_ended, "the event loop has ended");
  if (!on_main_thread()) return post(std::move(fn));
  fn();
  return {};
}

void main_loop::run(std::function<void()> on_start, std::function<void()> on_stop) {
  state expected = state::idle;
  if (!state_.compare_exchange_strong(expected, state::running)) return;
  if (!quit_requested_.load()) {
    if (on_start) on_start();
    if (!quit_requested_.load()) gtk_main();
  }
  if (on_stop) on_stop();
  end();
}

void main_loop::quit() {
  if (quit_requested_.exchange(true)) return;
  if (on_main_thread()) {
    quit_gtk(nullptr);
    return;
  }
  // From another thread: the quit itself must run on the main thread.
  attach_idle(g_main_context_default(), G_PRIORITY_HIGH, quit_gtk, nullptr);
}

void main_loop::end() {
  state_.store(state::ended);
  std::set<std::shared_ptr<pending>> waiting;
  {
    std::lock_guard lk(pending_m_);
    waiting.swap(pending_);
  }
  for (const auto& p : waiting) {
    {
      std::lock_guard lk(p->m);
      p->done = true;
    }
    p->cv.notify_all();
  }
}

void main_loop::wait_nested(const std::function<bool()>& done) {
  while (!done() && !quit_requested_.load() && !ended()) g_main_context_iteration(nullptr, TRUE);
}

void main_loop::track(const std::shared_ptr<pending>& p) {
  std::lock_guard lk(pending_m_);
  pending_.insert(p);
}

void main_loop::untrack(const std::shared_ptr<pending>& p) {
  std::lock_guard lk(pending_m_);
  pending_.erase(p);
}

}  // namespace norvel::shell::gtk
