// The task runtime: workers that do not starve each other, stoppable sleeps, notifications with
// a stored permit.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "task_pool.hpp"

namespace norvel::shell::gtk::detail {
namespace {

using namespace std::chrono_literals;

// Each released task notifies again, so the test body's single notify_one releases all three
// waiters in turn.
TEST(task_pool, blocked_tasks_do_not_hold_up_new_ones) {
  task_pool pool;
  auto gate = pool.make_notify();
  std::latch all_blocked(3);
  std::atomic<int> released{0};
  for (int i = 0; i < 3; ++i) {
    // Each task captures its own copy of the gate handle; the other state is shared by reference.
    pool.spawn([&, gate] {
      all_blocked.count_down();
      if (gate->wait_until(std::chrono::steady_clock::now() + 60s)) {
        ++released;
        gate->notify_one();  // pass the permit on
      }
    });
  }
  // The three tasks have each started, and each is at or inside its 60 s wait, when a fourth task
  // is spawned; it must still get a worker and run.
  all_blocked.wait();
  std::latch ran(1);
  pool.spawn([&] { ran.count_down(); });
  ran.wait();  // would hang with a fixed pool of blocked workers
  gate->notify_one();
  while (released.load() < 3) std::this_thread::yield();
}

// A stop about 20 ms in ends a 60 s sleep early, and sleep_until reports that by returning false.
TEST(task_pool, sleep_until_returns_false_when_stopped) {
  task_pool pool;
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.sleep_until(start + 60s, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  stopper.join();
  // With no token, the 10 ms sleep runs out and returns true; pool.now() is subtracted from a
  // steady_clock time point, so it yields the same clock's time points.
  EXPECT_TRUE(pool.sleep_until(pool.now() + 10ms));
  // At least 20 ms have passed, since the stopper slept that long before the join.
  EXPECT_GE(pool.now() - start, 20ms);
}

TEST(notify, keeps_one_permit_for_the_next_wait) {
  task_pool pool;
  auto n = pool.make_notify();
  // The second notify adds nothing: the first wait takes the one permit and returns at once, and
  // the next times out after 20 ms.
  n->notify_one();
  n->notify_one();  // at most one permit is kept
  EXPECT_TRUE(n->wait_until(std::chrono::steady_clock::now() + 10s));
  EXPECT_FALSE(n->wait_until(std::chrono::steady_clock::now() + 20ms));
  std::stop_source stop;
  stop.request_stop();
  // No permit is left, and the token is already stopped, so the wait returns false.
  EXPECT_FALSE(n->wait_until(std::chrono::steady_clock::now() + 60s, stop.get_token()));
}

TEST(notify, wakes_a_waiting_thread) {
  task_pool pool;
  auto n = pool.make_notify();
  std::atomic<bool> woken{false};
  std::thread waiter([&] { woken = n->wait_until(std::chrono::steady_clock::now() + 60s); });
  // The notify may land before or after the waiter starts waiting; either way the wait must return
  // true.
  n->notify_one();
  waiter.join();
  EXPECT_TRUE(woken.load());
}

}  // namespace
}  // namespace norvel::shell::gtk::detail
