/*
 * Runs spawned tasks on detached workers that share one queue and idle count under one mutex; each
 * worker holds its own reference to that state, so the state outlives the pool.
 */
#include "task_pool.hpp"

#include <thread>

namespace norvel::shell::gtk::detail {

void task_pool::spawn(std::function<void()> task) {
  bool start_worker = false;
  {
    std::lock_guard lk(state_->m);
    state_->queue.push_back(std::move(task));
    // Tasks may block their worker for long; a new worker starts whenever none is idle.
    if (state_->idle < state_->queue.size()) start_worker = true;
  }
  // Example: one idle worker and a queue now holding two tasks gives 1 < 2, so a thread starts;
  // with one task, 1 < 1 fails and the idle worker is woken.
  if (start_worker) {
    std::thread(work, state_).detach();
  } else {
    state_->cv.notify_one();
  }
}

void task_pool::work(std::shared_ptr<shared_state> s) {
  std::unique_lock lk(s->m);
  for (;;) {
    ++s->idle;
    s->cv.wait(lk, [&] { return !s->queue.empty(); });
    --s->idle;
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    lk.unlock();
    task();
    // Destroys the task's captures before relocking, so a capture's destructor that calls spawn
    // cannot deadlock on the same mutex.
    task = nullptr;
    lk.lock();
  }
}

bool task_pool::sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is never true, so the wait ends only at the deadline or on a stop request.
  cv.wait_until(lk, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

std::shared_ptr<shell::notify> task_pool::make_notify() { return std::make_shared<permit_notify>(); }

void permit_notify::notify_one() {
  {
    std::lock_guard lk(m_);
    permit_ = true;
  }
  cv_.notify_one();
}

// A notify before the wait leaves the permit set, so this returns true at once and consumes it;
// repeated notifies store one permit.
bool permit_notify::wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lk(m_);
  cv_.wait_until(lk, stop, deadline, [&] { return permit_; });
  if (!permit_) return false;
  permit_ = false;
  return true;
}

}  // namespace norvel::shell::gtk::detail
