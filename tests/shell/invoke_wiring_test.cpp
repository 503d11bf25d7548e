// Local pages and the invoke bridge as the window core wires them: the access-control check
// with the calling window and page, then the command hook.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

// gcc 12 with the sanitizers misreads moves of a builder's optional hooks as uninitialized reads
// (clang has no such warning, and warns about the unknown name).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "harness.hpp"
#include "norvel/shell/gtk.hpp"

namespace norvel::shell::test {
namespace {

using namespace std::chrono_literals;

context bridge_context() {
  context ctx = test_context();
  acl::manifest m;
  m.permissions["allow-ping"] = acl::permission{"allow-ping", {"ping"}, {}, std::nullopt, {}, std::nullopt, std::nullopt};
  m.permissions["allow-unhandled"] =
      acl::permission{"allow-unhandled", {"unhandled"}, {}, std::nullopt, {}, std::nullopt, std::nullopt};
  ctx.acl.manifests[acl::app_manifest_key] = m;
  ctx.acl.has_app_manifest = true;
  return ctx;
}

class invoke_wiring_test : public shell_fixture {
 protected:
  void SetUp() override {
    builder b;
    b.on_command = [this](app&, invoke call) {
      if (call.command != "ping") return false;
      calls_.push_back(call.window ? call.window->label() : "");
      call.reply->resolve(nlohmann::json{{"pong", call.args.value("n", 0)}});
      return true;
    };
    app_ = std::make_unique<gtk::detail::shell_app>(std::move(b), bridge_context());
    auto r = app_->init();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    acl::capability cap;
    cap.identifier = "pages";
    cap.local = true;
    cap.windows = {"main"};
    cap.permissions = {"allow-ping", "allow-unhandled"};
    ASSERT_TRUE(app_->add_capability(cap).has_value());
    acl::capability bad = cap;
    bad.permissions = {"allow-nothing-like-this"};
    EXPECT_FALSE(app_->add_capability(bad).has_value());
  }

  // Runs `invoke(command, args)` in the window and reports "ok:<json>" or "err:<message>".
  std::string call(window& w, const std::string& key, const std::string& command) {
    const std::string js = "window.__norvelShell.invoke('" + command + "', {n: 7}).then(" +
                           "function (v) { fetch('" + server_.base() + "/report?" + key +
                           "=' + encodeURIComponent('ok:' + JSON.stringify(v))); }," +
                           "function (e) { fetch('" + server_.base() + "/report?" + key +
                           "=' + encodeURIComponent('err:' + e.message)); });";
    EXPECT_TRUE(w.eval(js));
    EXPECT_TRUE(spin_until([&] { return !server_.reports(key).empty(); }));
    auto r = server_.reports(key);
    return r.empty() ? std::string() : r.front();
  }

  window_ref open_loaded(window_options o) {
    bool loaded = false;
    o.on_page_load = [&loaded](window&, const page_load_event& e) { loaded |= e.event == page_load_event::kind::finished; };
    auto w = open(std::move(o));
    EXPECT_TRUE(spin_until([&] { return loaded; }));
    return w;
  }

  http_server server_;
  std::vector<std::string> calls_;
};

TEST_F(invoke_wiring_test, a_local_page_of_a_granted_window_reaches_the_command_hook) {
  window_options o;
  o.label = "main";
  o.url = webview_url::local("hello.html");
  auto w = open_loaded(o);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->url()->href(), app_->pages_url().href() + "hello.html");
  EXPECT_EQ(call(*w, "ping", "ping"), "ok:{\"pong\":7}");
  EXPECT_EQ(calls_, std::vector<std::string>{"main"});
  const std::string unhandled = call(*w, "unhandled", "unhandled");
  EXPECT_EQ(unhandled, "err:command unhandled not found");
  const std::string refused = call(*w, "other", "other");
  EXPECT_EQ(refused.rfind("err:", 0), 0u);
  EXPECT_NE(refused.find("other"), std::string::npos);
}

TEST_F(invoke_wiring_test, the_check_uses_the_calling_window_and_page) {
  server_.page("/", "<!doctype html>");
  window_options remote;
  remote.label = "main";
  remote.url = webview_url::external(server_.at("/"));
  auto w = open_loaded(remote);  // a remote page: the capability is for local pages only
  ASSERT_TRUE(w);
  EXPECT_EQ(call(*w, "remote", "ping").rfind("err:", 0), 0u);

  window_options other;
  other.label = "other";
  other.url = webview_url::local("hello.html");
  auto o = open_loaded(other);  // a local page in a window the capability does not name
  ASSERT_TRUE(o);
  EXPECT_EQ(call(*o, "other_window", "ping").rfind("err:", 0), 0u);
  EXPECT_TRUE(calls_.empty());
}

// The second start, in a process of its own (GLib's D-Bus machinery does not survive a fork):
// run by the test below through the test program itself, skipped on its own.
constexpr const char* second_start_id_env = "NORVEL_TEST_SECOND_START_ID";

TEST(shell_entry, DISABLED_second_start) {
  const char* id = std::getenv(second_start_id_env);
  if (!id) GTEST_SKIP() << "started by a_second_instance_exits_0_before_anything_else";
  builder second;
  second.single_instance = [](app&, std::vector<std::string>, std::string) {};
  second.args = {"second", "--hidden"};
  second.setup = [](app&) -> result<void> { ::_exit(42); };  // never reached
  auto ctx = test_context();
  ctx.config.identifier = id;
  auto r = gtk::build(std::move(second), ctx);
  ::_exit(r ? 43 : 44);  // build() itself must have ended the process
}

TEST(shell_entry, a_second_instance_exits_0_before_anything_else) {
  const std::string id = "app.norvel.shelltest." + std::to_string(::getpid());
  auto primary_ctx = test_context();
  primary_ctx.config.identifier = id;
  std::vector<std::vector<std::string>> handed;
  builder b;
  b.single_instance = [&](app&, std::vector<std::string> args, std::string) { handed.push_back(std::move(args)); };
  b.args = {"first"};
  auto first = gtk::build(std::move(b), primary_ctx);
  ASSERT_TRUE(first) << first.error().message;

  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=shell_entry.DISABLED_second_start";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
  std::string id_entry = std::string(second_start_id_env) + "=" + id;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(id_entry.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_TRUE(spin_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(spin_until([&] { return !handed.empty(); }));
  EXPECT_EQ(handed[0], (std::vector<std::string>{"second", "--hidden"}));
}

}  // namespace
}  // namespace norvel::shell::test
