#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "norvel/shell/gtk/detail/single_instance.hpp"

namespace detail = norvel::shell::gtk::services::detail;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// One probe process with pipes to its standard input and output.
class probe {
 public:
  explicit probe(std::vector<std::string> args, std::optional<uid_t> as_user = std::nullopt) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (as_user && (::setgid(*as_user) != 0 || ::setuid(*as_user) != 0)) ::_exit(126);
      std::vector<char*> argv{const_cast<char*>(NORVEL_INSTANCE_PROBE)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~probe() {
    close_stdin();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }
  probe(const probe&) = delete;
  probe& operator=(const probe&) = delete;

  // The next line of output, or nullopt at the end of output or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The exit code, waiting up to `limit`; nullopt when it has not ended or did not exit normally.
  std::optional<int> exit_code(std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

std::string fresh_identifier() {
  std::random_device rd;
  return "test.norvel.instance." + std::to_string(::getpid()) + "." + std::to_string(rd());
}

json handover_of(const std::optional<std::string>& line) {
  if (!line || line->rfind("handover ", 0) != 0) return nullptr;
  return json::parse(line->substr(9));
}

TEST(single_instance_wire, hand_overs_round_trip_and_malformed_payloads_are_refused) {
  const detail::hand_over cases[] = {
      {{}, ""},
      {{"/usr/bin/norvel", "--hidden", "a b", std::string("nul\0byte", 8), "\xff\xfe not utf-8"}, "/home/u/dir with space"},
  };
  for (const auto& h : cases) {
    const std::string message = detail::encode_hand_over(h);
    ASSERT_GE(message.size(), 4u);
    EXPECT_EQ(detail::decode_hand_over(message.substr(4)), h);
  }
  const std::string good = detail::encode_hand_over({{"a"}, "/"}).substr(4);
  for (const std::string& bad : {std::string(), good.substr(0, good.size() - 1), good + "x",
                                 std::string("\0\0\0\0", 4), std::string("\xff\xff\xff\xff", 4)}) {
    EXPECT_EQ(detail::decode_hand_over(bad), std::nullopt);
  }
  EXPECT_NE(detail::instance_socket_name("app.norvel.desktop", 1000), detail::instance_socket_name("app.norvel.desktop", 1001));
  EXPECT_NE(detail::instance_socket_name("app.norvel.desktop", 1000), detail::instance_socket_name("app.norvel.other", 1000));
  EXPECT_LE(detail::instance_socket_name(std::string(500, 'x'), 4294967295u).size(), 100u);
}

TEST(single_instance, a_second_start_hands_over_once_and_exits_zero) {
  const std::string id = fresh_identifier();
  probe primary({id, "/"});
  ASSERT_EQ(primary.line(), "primary");

  probe second({id, "/tmp/a folder", "--hidden", "x y", "é"});
  EXPECT_EQ(second.line(), "secondary");
  EXPECT_EQ(second.exit_code(), 0);

  auto got = handover_of(primary.line());
  EXPECT_EQ(got, (json{{"args", {NORVEL_INSTANCE_PROBE, "--hidden", "x y", "é"}}, {"cwd", "/tmp/a folder"}}));

  // Once per start: a third start gives exactly one more hand-over, then nothing.
  probe third({id, "/"});
  EXPECT_EQ(third.exit_code(), 0);
  EXPECT_EQ(handover_of(primary.line())["cwd"], "/");
  primary.close_stdin();
  EXPECT_EQ(primary.line(), std::nullopt);
  EXPECT_EQ(primary.exit_code(), 0);

  // With the primary gone the next start is the primary again.
  probe next({id, "/"});
  EXPECT_EQ(next.line(), "primary");
}

TEST(single_instance, a_second_start_ends_with_zero_when_the_running_one_does_not_answer) {
  const std::string id = fresh_identifier();
  probe mute({"--listen", detail::instance_socket_name(id, ::getuid())});
  ASSERT_EQ(mute.line(), "bound");
  const auto start = std::chrono::steady_clock::now();
  probe second({id, "/"});
  EXPECT_EQ(second.line(), "secondary");
  EXPECT_EQ(second.exit_code(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);  // it waited for the answer
}

TEST(single_instance, simultaneous_first_starts_give_exactly_one_primary) {
  const std::string id = fresh_identifier();
  constexpr int count = 8;
  std::vector<std::unique_ptr<probe>> probes;
  for (int i = 0; i < count; ++i) probes.push_back(std::make_unique<probe>(std::vector<std::string>{id, "/", std::to_string(i)}));
  int primaries = 0, secondaries = 0;
  probe* primary = nullptr;
  for (auto& p : probes) {
    auto l = p->line();
    if (l == "primary") {
      ++primaries;
      primary = p.get();
    } else if (l == "secondary") {
      ++secondaries;
      EXPECT_EQ(p->exit_code(), 0);
    }
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(secondaries, count - 1);
  ASSERT_NE(primary, nullptr);
  std::set<std::string> seen;
  for (int i = 0; i < count - 1; ++i) {
    auto h = handover_of(primary->line());
    ASSERT_TRUE(h.is_object());
    seen.insert(h["args"].at(1).get<std::string>());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count - 1));
  primary->close_stdin();
  EXPECT_EQ(primary->line(), std::nullopt);
}

TEST(single_instance, peers_of_another_user_are_refused_both_ways) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  constexpr uid_t nobody = 65534;
  const std::string id = fresh_identifier();
  const std::string name = detail::instance_socket_name(id, ::getuid());
  {
    probe primary({id, "/"});
    ASSERT_EQ(primary.line(), "primary");
    // Another user reaches the socket (abstract names have no permissions) and is refused.
    probe foreign({"--send-raw", name, "/secret", "x"}, nobody);
    EXPECT_EQ(foreign.line(), "no_answer");
    // And the guard's own sender never hands anything to a listener of another user.
    probe careful({"--send", name, "/secret"}, nobody);
    EXPECT_EQ(careful.line(), "foreign_listener");
    probe own({"--send", name, "/mine"});
    EXPECT_EQ(own.line(), "acknowledged");
    EXPECT_EQ(handover_of(primary.line())["cwd"], "/mine");  // the refused one never arrived
  }
  {
    // Another user's process squats on our name: nothing is handed to it; we run unguarded.
    probe squatter({"--listen", name}, nobody);
    ASSERT_EQ(squatter.line(), "bound");
    probe start({id, "/private"});
    EXPECT_EQ(start.line(), "primary");
  }
}

}  // namespace
