// The task runtime of the GTK backend: worker threads that grow with demand, the steady clock,
// stoppable sleeps and one-shot notifications with a stored permit. Any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "norvel/shell/app.hpp"

namespace norvel::shell::gtk::detail {

class task_pool final : public task_runtime {
 public:
  task_pool() = default;
  // Workers are detached; they finish their task and then wait for more work.
  ~task_pool() override = default;

  void spawn(std::function<void()> task) override;
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) override;
  std::shared_ptr<shell::notify> make_notify() override;

 private:
  struct shared_state {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    std::size_t idle = 0;
  };
  static void work(std::shared_ptr<shared_state> s);

  std::shared_ptr<shared_state> state_ = std::make_shared<shared_state>();
};

class permit_notify final : public shell::notify {
 public:
  void notify_one() override;
  bool wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) override;

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  bool permit_ = false;
};

}  // namespace norvel::shell::gtk::detail
