#include <fcntl.h>
#include <gio/gio.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "norvel/posix/unique_fd.hpp"
#include "norvel/shell/gtk/detail/single_instance.hpp"

namespace detail = norvel::shell::gtk::services::detail;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// Changes to the inherited environment: a value sets the variable, nullopt removes it.
using env_changes = std::map<std::string, std::optional<std::string>>;

std::vector<std::string> environment_with(const env_changes& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!changes.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [k, v] : changes)
    if (v) env.push_back(k + "=" + *v);
  return env;
}

// One process with pipes to its standard input and output.
class process {
 public:
  process(const std::string& program, std::vector<std::string> args, const env_changes& env = {},
          std::optional<uid_t> as_user = std::nullopt) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    norvel::posix::unique_fd child_in(in[0]), child_out(out[1]);
    stdin_.reset(in[1]);
    stdout_.reset(out[0]);
    std::vector<std::string> envs = environment_with(env);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(child_in.get(), 0);
      ::dup2(child_out.get(), 1);
      if (as_user && (::setgroups(0, nullptr) != 0 || ::setgid(*as_user) != 0 || ::setuid(*as_user) != 0))
        ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~process() {
    close_stdin();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  // The next line of output, or nullopt at the end of output or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(stdout_.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  void close_stdin() { stdin_.reset(); }

  // The exit code, waiting up to `limit`; nullopt when it has not ended or did not exit normally.
  std::optional<int> exit_code(std::chrono::milliseconds limit = 30s) {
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
  norvel::posix::unique_fd stdin_;
  norvel::posix::unique_fd stdout_;
  std::string buffer_;
  std::optional<int> status_;
};

// A folder of its own under /tmp that every user may enter and read (for processes of another
// user), removed at the end.
class open_folder {
 public:
  open_folder() {
    std::string tmpl = "/tmp/norvel-instance-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~open_folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A private session bus (a dbus-daemon of its own) that lets every user connect, as a test of the
// guard's own user checks needs.
class private_bus {
 public:
  private_bus() {
    const fs::path config = folder_.path() / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << (folder_.path() / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context='default'><allow user='*'/>"
                             "<allow send_destination='*' eavesdrop='true'/><allow eavesdrop='true'/>"
                             "<allow own='*'/></policy></busconfig>";
    daemon_.emplace("/usr/bin/dbus-daemon",
                    std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--print-address=1"});
    address_ = daemon_->line().value_or("");
  }
  const std::string& address() const { return address_; }
  const open_folder& folder() const { return folder_; }
  env_changes env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

 private:
  open_folder folder_;
  std::optional<process> daemon_;
  std::string address_;
};

std::unique_ptr<process> probe(std::vector<std::string> args, const env_changes& env,
                               std::optional<uid_t> as_user = std::nullopt,
                               const std::string& program = NORVEL_INSTANCE_PROBE) {
  return std::make_unique<process>(program, std::move(args), env, as_user);
}

std::string fresh_identifier() {
  std::random_device rd;
  return "test.norvel.instance." + std::to_string(::getpid()) + "." + std::to_string(rd());
}

json handover_of(const std::optional<std::string>& line) {
  if (!line || line->rfind("handover ", 0) != 0) return nullptr;
  return json::parse(line->substr(9));
}

TEST(single_instance_wire, hand_overs_round_trip_and_malformed_messages_are_refused) {
  const detail::hand_over cases[] = {
      {{}, ""},
      {{"/usr/bin/norvel", "--hidden", "a b", std::string("nul\0byte", 8), "\xff\xfe not utf-8"}, "/home/u/dir with space"},
  };
  for (const auto& h : cases) {
    const std::string message = detail::encode_hand_over(h);
    EXPECT_EQ(detail::decode_hand_over_message(message), h);
    EXPECT_EQ(detail::decode_hand_over(message.substr(4)), h);
  }
  const std::string good = detail::encode_hand_over({{"a"}, "/"});
  const std::string payload = good.substr(4);
  for (const std::string& bad : {std::string(), payload.substr(0, payload.size() - 1), payload + "x",
                                 std::string("\0\0\0\0", 4), std::string("\xff\xff\xff\xff", 4)}) {
    EXPECT_EQ(detail::decode_hand_over(bad), std::nullopt);
  }
  // The length prefix must match the payload, and a message is small.
  const std::string big = detail::encode_hand_over({{std::string(detail::max_hand_over_bytes, 'x')}, "/"});
  for (const std::string& bad : {std::string(), good.substr(0, 3), good + "x", good.substr(0, good.size() - 1), big})
    EXPECT_EQ(detail::decode_hand_over_message(bad), std::nullopt);
}

TEST(single_instance_wire, bus_names_are_valid_and_keep_a_valid_identifier) {
  const std::pair<std::string, std::string> cases[] = {
      {"app.norvel.desktop", "app.norvel.desktop"},
      {"test.norvel.instance.123.456", "test.norvel.instance._123._456"},
      {"norvel", "norvel.instance"},
      {"a..b-c", "a._.b-c"},
      {"\xc3\xa9.x y", "__.x_y"},
      {".a.", "_.a._"},
  };
  for (const auto& [identifier, name] : cases) {
    EXPECT_EQ(detail::instance_bus_name(identifier), name) << identifier;
    EXPECT_TRUE(g_dbus_is_name(name.c_str()) && !g_dbus_is_unique_name(name.c_str())) << name;
    EXPECT_TRUE(g_variant_is_object_path(detail::instance_object_path(name).c_str())) << name;
  }
  EXPECT_EQ(detail::instance_object_path("app.norvel.desktop"), "/app/norvel/desktop");
  const std::string long_a = detail::instance_bus_name(std::string(500, 'a')), long_b = detail::instance_bus_name(std::string(500, 'b'));
  EXPECT_NE(long_a, long_b);
  for (const auto& name : {long_a, long_b}) {
    EXPECT_TRUE(g_dbus_is_name(name.c_str())) << name;
    EXPECT_TRUE(g_variant_is_object_path(detail::instance_object_path(name).c_str())) << name;
  }
}

TEST(single_instance, a_second_start_hands_over_once_and_exits_zero) {
  private_bus bus;
  const std::string id = fresh_identifier();
  auto primary = probe({id, "/"}, bus.env());
  ASSERT_EQ(primary->line(), "primary");

  auto second = probe({id, "/tmp/a folder", "--hidden", "x y", "é", "\xff"}, bus.env());
  EXPECT_EQ(second->line(), "secondary");
  EXPECT_EQ(second->exit_code(), 0);

  auto got = handover_of(primary->line());
  EXPECT_EQ(got, (json{{"args", {NORVEL_INSTANCE_PROBE, "--hidden", "x y", "é", "\xef\xbf\xbd"}}, {"cwd", "/tmp/a folder"}}));

  // Once per start: a third start gives exactly one more hand-over, then nothing.
  auto third = probe({id, "/"}, bus.env());
  EXPECT_EQ(third->exit_code(), 0);
  EXPECT_EQ(handover_of(primary->line())["cwd"], "/");
  primary->close_stdin();
  EXPECT_EQ(primary->line(), std::nullopt);
  EXPECT_EQ(primary->exit_code(), 0);

  // With the primary gone the next start is the primary again.
  auto next = probe({id, "/"}, bus.env());
  EXPECT_EQ(next->line(), "primary");
}

TEST(single_instance, each_login_session_has_its_own_instance) {
  // Two session buses on one machine (two logins of one user, or two test runs): each has its
  // own first start, and a second start reaches only the instance of its own session.
  private_bus one, two;
  const std::string id = fresh_identifier();
  auto first_one = probe({id, "/one"}, one.env());
  ASSERT_EQ(first_one->line(), "primary");
  auto first_two = probe({id, "/two"}, two.env());
  ASSERT_EQ(first_two->line(), "primary");

  auto again_two = probe({id, "/again-two"}, two.env());
  EXPECT_EQ(again_two->line(), "secondary");
  EXPECT_EQ(handover_of(first_two->line())["cwd"], "/again-two");
  first_one->close_stdin();
  EXPECT_EQ(first_one->line(), std::nullopt);  // nothing reached the other session's instance
}

TEST(single_instance, a_second_start_ends_with_zero_when_the_running_one_does_not_answer) {
  private_bus bus;
  const std::string id = fresh_identifier();
  auto mute = probe({"--own", detail::instance_bus_name(id)}, bus.env());
  ASSERT_EQ(mute->line(), "owned");
  const auto start = std::chrono::steady_clock::now();
  auto second = probe({id, "/"}, bus.env());
  EXPECT_EQ(second->line(), "secondary");
  EXPECT_EQ(second->exit_code(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);  // it waited for the answer
}

TEST(single_instance, without_a_session_bus_the_start_runs_unguarded) {
  open_folder empty;
  const env_changes cases[] = {
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (empty.path() / "no-bus").string()}},
      // No address, no bus in the runtime folder, no display to start one for.
      {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"DISPLAY", std::nullopt}, {"XDG_RUNTIME_DIR", empty.path().string()}},
  };
  const std::string id = fresh_identifier();
  for (const auto& env : cases) {
    auto a = probe({id, "/"}, env), b = probe({id, "/"}, env);
    EXPECT_EQ(a->line(), "primary");
    EXPECT_EQ(b->line(), "primary");
  }
}

TEST(single_instance, simultaneous_first_starts_give_exactly_one_primary) {
  private_bus bus;
  const std::string id = fresh_identifier();
  constexpr int count = 8;
  std::vector<std::unique_ptr<process>> probes;
  for (int i = 0; i < count; ++i) probes.push_back(probe({id, "/", std::to_string(i)}, bus.env()));
  int primaries = 0, secondaries = 0;
  process* primary = nullptr;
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
  private_bus bus;
  // The other user runs a copy of the probe from a folder it can enter, wherever the build lies.
  const fs::path foreign_probe = bus.folder().path() / "probe";
  fs::copy_file(NORVEL_INSTANCE_PROBE, foreign_probe);
  fs::permissions(foreign_probe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  const std::string id = fresh_identifier();
  const std::string name = detail::instance_bus_name(id);
  {
    auto primary = probe({id, "/"}, bus.env());
    ASSERT_EQ(primary->line(), "primary");
    // Another user on the same bus calls the guard's method and is refused.
    auto foreign = probe({"--send-raw", name, "/secret", "x"}, bus.env(), nobody, foreign_probe);
    EXPECT_EQ(foreign->line(), "refused");
    // And the guard's own sender never hands anything to an owner of another user.
    auto careful = probe({"--send", name, "/secret"}, bus.env(), nobody, foreign_probe);
    EXPECT_EQ(careful->line(), "foreign_listener");
    auto own = probe({"--send", name, "/mine"}, bus.env());
    EXPECT_EQ(own->line(), "acknowledged");
    EXPECT_EQ(handover_of(primary->line())["cwd"], "/mine");  // the refused one never arrived
  }
  {
    // Another user's process squats on our name: nothing is handed to it; we run unguarded.
    auto squatter = probe({"--own", name}, bus.env(), nobody, foreign_probe);
    ASSERT_EQ(squatter->line(), "owned");
    auto start = probe({id, "/private"}, bus.env());
    EXPECT_EQ(start->line(), "primary");
  }
}

}  // namespace
