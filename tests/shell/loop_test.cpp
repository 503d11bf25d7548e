// The event loop: posting from workers, requests, the end of the loop and the run events.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "harness.hpp"

namespace norvel::shell::test {
namespace {

using namespace std::chrono_literals;

class loop_test : public shell_fixture {};


TEST_F(loop_test, closures_posted_from_a_worker_run_in_order) {
  std::vector<int> seen;
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(app_->post([&seen, i] { seen.push_back(i); }).has_value());
  });
  worker.join();
  ASSERT_TRUE(spin_until([&] { return seen.size() == 200; }));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(seen[i], i);
}

TEST_F(loop_test, post_is_deferred_and_run_on_main_is_direct_on_the_main_thread) {
  bool posted_ran = false, direct_ran = false;
  ASSERT_TRUE(app_->post([&] { posted_ran = true; }).has_value());
  EXPECT_FALSE(posted_ran);
  ASSERT_TRUE(app_->run_on_main([&] { direct_ran = true; }).has_value());
  EXPECT_TRUE(direct_ran);
  ASSERT_TRUE(spin_until([&] { return posted_ran; }));
}

TEST_F(loop_test, a_worker_request_is_answered_on_the_main_thread) {
  std::thread::id ran_on;
  auto answer = std::async(std::launch::async, [&] {
    auto r = app_->run_on_main([&] { ran_on = std::this_thread::get_id(); });
    return r.has_value();
  });
  ASSERT_TRUE(spin_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(answer.get());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

class recording_component final : public component {
 public:
  explicit recording_component(std::vector<std::string>& log) : log_(log) {}
  std::string_view name() const override { return "recorder"; }
  result<void> setup(app&) override {
    log_.push_back("component setup");
    return {};
  }
  void on_run_event(app&, run_event e) override {
    if (e == run_event::exit) log_.push_back("component exit");
  }

 private:
  std::vector<std::string>& log_;
};

TEST_F(loop_test, the_loop_ends_with_the_last_window_and_requests_then_fail) {
  http_server server;
  server.page("/", "<!doctype html><title>a</title>");
  std::vector<std::string> log;
  window_ref w1, w2;
  std::future<result<void>> pending;
  builder b;
  b.components.push_back(std::make_shared<recording_component>(log));
  b.setup = [&](app& a) -> result<void> {
    log.push_back("setup");
    auto o1 = options_for("one", server.at("/"));
    auto o2 = options_for("two", server.at("/"));
    auto r1 = a.create_window(o1);
    auto r2 = a.create_window(o2);
    if (!r1 || !r2) return fail(errc::platform, "window");
    w1 = *r1;
    w2 = *r2;
    w1->on_window_event([&, shell = &a](const window_event& e) {
      if (e.event == window_event::kind::close_requested) log.push_back("one close requested");
      if (e.event != window_event::kind::destroyed) return;
      log.push_back("one destroyed");
      // A worker's request that is still waiting when the loop ends (with the last window) gets
      // an error.
      (void)shell->post([&] {
        pending = std::async(std::launch::async, [&] { return w2->show(); });
        std::this_thread::sleep_for(100ms);
        (void)w2->destroy();
      });
    });
    EXPECT_TRUE(w1->close().has_value());
    EXPECT_EQ(a.windows().size(), 2u);  // the close is posted, never done at once
    return {};
  };
  make_app(std::move(b));
  const int code = app_->run_loop([&](app&, run_event e) {
    if (e == run_event::ready) log.push_back("ready");
    if (e == run_event::exit) log.push_back("hook exit");
  });
  EXPECT_EQ(code, 0);
  const std::vector<std::string> expected{"component setup", "setup", "ready", "one close requested", "one destroyed",
                                          "component exit", "hook exit"};
  EXPECT_EQ(log, expected);
  ASSERT_TRUE(pending.valid());
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto late = pending.get();
  if (!late) {
    EXPECT_EQ(late.error().code, errc::loop_ended);  // or it ran just before the end
  }

  // After the end every request fails at once, on any thread.
  EXPECT_EQ(app_->post([] {}).error().code, errc::loop_ended);
  EXPECT_EQ(app_->run_on_main([] {}).error().code, errc::loop_ended);
  EXPECT_EQ(w2->is_visible().error().code, errc::loop_ended);
  auto from_worker = std::async(std::launch::async, [&] { return app_->create_window(options_for("three", server.at("/"))); });
  ASSERT_EQ(from_worker.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(from_worker.get().error().code, errc::loop_ended);
}

TEST_F(loop_test, a_failing_setup_hook_ends_the_run_with_code_1) {
  builder b;
  b.setup = [](app&) -> result<void> { return fail(errc::io, "Norvel failed to start"); };
  make_app(std::move(b));
  testing::internal::CaptureStderr();
  const int code = app_->run_loop(nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("Norvel failed to start"), std::string::npos);
}

TEST_F(loop_test, exit_from_a_worker_ends_the_loop_with_its_code) {
  builder b;
  b.setup = [](app& a) -> result<void> {
    std::thread([&a] { a.exit(3); }).detach();
    return {};
  };
  make_app(std::move(b));
  EXPECT_EQ(app_->run_loop(nullptr), 3);
}

// The action a signal has now.
sighandler_t action_of(int signal) {
  struct sigaction current {};
  ::sigaction(signal, nullptr, &current);
  return current.sa_handler;
}

// Runs the loop with two windows and sends this process `signal` once the loop runs. Records the
// windows' close requests and destructions, the run events, and the signal's action at the exit.
class signal_test : public shell_fixture {
 protected:
  int run_signalled(int signal, std::function<void(const window_event&)> on_main_event = nullptr) {
    server_.page("/", "<!doctype html><title>a</title>");
    builder b;
    b.setup = [this, signal, on_main_event](app& a) -> result<void> {
      for (const std::string label : {"main", "popup-0"}) {
        auto w = a.create_window(options_for(label, server_.at("/")));
        if (!w) return tl::unexpected(w.error());
        (*w)->on_window_event([this, label, on_main_event](const window_event& e) {
          if (e.event == window_event::kind::close_requested) log_.push_back(label + " close requested");
          if (e.event == window_event::kind::destroyed) log_.push_back(label + " destroyed");
          if (label == "main" && on_main_event) on_main_event(e);
        });
      }
      ::kill(::getpid(), signal);
      return {};
    };
    make_app(std::move(b));
    return app_->run_loop([this, signal](app&, run_event e) {
      if (e == run_event::exit_requested) log_.push_back("exit requested");
      if (e == run_event::exit) {
        log_.push_back("exit");
        action_at_exit_ = action_of(signal);
      }
    });
  }

  http_server server_;
  std::vector<std::string> log_;
  sighandler_t action_at_exit_ = nullptr;
};

// A termination signal ends the run as closing every window would: each window's close request,
// then the exit with code 0; by then the signal has its default action back.
TEST_F(signal_test, a_termination_signal_closes_every_window_and_exits_with_code_0) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    log_.clear();
    EXPECT_EQ(run_signalled(signal), 0);
    const std::vector<std::string> expected{"main close requested", "main destroyed", "popup-0 close requested",
                                            "popup-0 destroyed", "exit requested", "exit"};
    EXPECT_EQ(log_, expected);
    EXPECT_EQ(action_at_exit_, SIG_DFL);
    EXPECT_EQ(action_of(signal), SIG_DFL);
  }
}

// A signal the process was started with ignored (nohup's SIGHUP) stays ignored.
TEST_F(signal_test, a_signal_ignored_at_start_stays_ignored) {
  struct restore {
    ~restore() { ::signal(SIGHUP, SIG_DFL); }
  } restore_after;
  ::signal(SIGHUP, SIG_IGN);
  server_.page("/", "<!doctype html><title>a</title>");
  sighandler_t while_running = nullptr;
  builder b;
  b.setup = [&](app& a) -> result<void> {
    while_running = action_of(SIGHUP);
    auto w = a.create_window(options_for("main", server_.at("/")));
    if (!w) return tl::unexpected(w.error());
    return (*w)->close();
  };
  make_app(std::move(b));
  EXPECT_EQ(app_->run_loop(nullptr), 0);
  EXPECT_EQ(while_running, SIG_IGN);
  EXPECT_EQ(action_of(SIGHUP), SIG_IGN);
}

// A second signal while the run ends (here during the main window's close request) ends the
// process at once, by that signal.
TEST_F(signal_test, a_second_signal_during_the_exit_ends_the_process_at_once) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        run_signalled(SIGTERM, [](const window_event& e) {
          if (e.event == window_event::kind::close_requested) ::kill(::getpid(), SIGTERM);
        });
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace norvel::shell::test
