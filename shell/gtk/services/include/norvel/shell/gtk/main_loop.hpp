// The main-thread event loop of the GTK shell and its services: posting closures from any thread,
// requests that wait for an answer, and the loop's end. Any thread may call it unless stated
// otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "norvel/shell/result.hpp"

namespace norvel::shell::gtk {

class main_loop {
 public:
  // Must be constructed on the main thread (the thread that initialized GTK).
  main_loop();

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  bool running() const { return state_.load() == state::running; }
  bool ended() const { return state_.load() == state::ended; }

  // Runs `fn` on the main thread later (always deferred, also from the main thread), in the order
  // of posting. Fails once the loop has ended.
  [[nodiscard]] result<void> post(std::function<void()> fn);

  // Runs `fn` at once when called on the main thread, else posts it as post() does. Fails once
  // the loop has ended (and `fn` is then not run).
  [[nodiscard]] result<void> run_or_post(std::function<void()> fn);

  // Runs `fn` on the main thread once nothing of higher priority is waiting: after the events
  // that have reached the process by then (the display's, once synced) and the redraws they
  // cause. Fails once the loop has ended.
  [[nodiscard]] result<void> post_after_events(std::function<void()> fn);

  // Runs `fn` on the main thread and returns its answer: at once when called there, else posted
  // and waited for. Fails with errc::loop_ended after the end, and a request still waiting when
  // the loop ends is answered with that error.
  template <class T>
  [[nodiscard]] result<T> request(std::function<result<T>()> fn);

  // Main thread: runs the loop until quit(); `on_start` runs once the loop runs, `on_stop` once
  // it has stopped and before it is marked ended (requests made on the main thread still run).
  void run(std::function<void()> on_start, std::function<void()> on_stop = {});
  // Any thread: ends the loop (after the current dispatch).
  void quit();
  // Main thread: marks the loop ended and answers every waiting request with an error.
  void end();

  // Main thread: iterates the loop until `done()` is true (a nested wait that keeps the loop
  // serving events), or the loop has been asked to quit.
  void wait_nested(const std::function<bool()>& done);

 private:
  enum class state { idle, running, ended };

  struct pending {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool answered = false;
  };
  template <class T>
  struct typed_pending : pending {
    std::optional<result<T>> value;
  };

  void track(const std::shared_ptr<pending>& p);
  void untrack(const std::shared_ptr<pending>& p);

  std::thread::id main_thread_;
  std::atomic<state> state_{state::idle};
  std::atomic<bool> quit_requested_{false};
  std::mutex pending_m_;
  std::set<std::shared_ptr<pending>> pending_;
};

template <class T>
result<T> main_loop::request(std::function<result<T>()> fn) {
  if (ended()) return fail(errc::loop_ended, "the event loop has ended");
  if (on_main_thread()) return fn();
  auto p = std::make_shared<typed_pending<T>>();
  track(p);
  auto posted = post([p, fn = std::move(fn)] {
    auto v = fn();
    {
      std::lock_guard lk(p->m);
      if (p->done) return;
      p->value.emplace(std::move(v));
      p->done = p->answered = true;
    }
    p->cv.notify_all();
  });
  if (!posted) {
    untrack(p);
    return tl::unexpected(posted.error());
  }
  std::unique_lock lk(p->m);
  p->cv.wait(lk, [&] { return p->done; });
  lk.unlock();
  untrack(p);
  if (!p->answered) return fail(errc::loop_ended, "the event loop ended before the request was answered");
  return std::move(*p->value);
}

}  // namespace norvel::shell::gtk
