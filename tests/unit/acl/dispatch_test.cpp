// The invoke dispatch that both shells share, on the in-memory shell: the caller is judged before
// anything of the arguments is read, arguments are bounded in size and depth, large ones are
// parsed off the main thread, and every call is answered exactly once.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "norvel/shell/dispatch.hpp"
#include "norvel/shell/fake.hpp"
#include "norvel/url/url.hpp"

namespace {

namespace shell = norvel::shell;
namespace acl = norvel::shell::acl;
namespace url = norvel::url;

constexpr const char* dashboard = "https://dash.example.test/app/page";

shell::context dispatch_context() {
  shell::context ctx;
  acl::manifest m;
  for (const char* command : {"ping", "unhandled"}) {
    const std::string id = std::string("allow-") + command;
    m.permissions[id] = acl::permission{id, {command}, {}, std::nullopt, {}, std::nullopt, std::nullopt};
  }
  ctx.acl.manifests[acl::app_manifest_key] = m;
  ctx.acl.has_app_manifest = true;
  return ctx;
}

struct seen_call {
  std::string command;
  nlohmann::json args;
  bool on_main_thread = false;
};

class dispatch_test : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::builder b;
    b.on_command = [this](shell::app& a, shell::invoke call) {
      if (call.command != "ping") return false;
      seen.push_back({call.command, call.args, a.on_main_thread() && &a == app.get()});
      call.reply->resolve(call.args.is_object() ? call.args.value("n", 0) : -1);
      return true;
    };
    app = std::make_unique<shell::fake::app>(std::move(b), dispatch_context());
    acl::capability cap;
    cap.identifier = "dashboard";
    cap.local = false;
    cap.remote_urls = std::vector<std::string>{"https://dash.example.test/*"};
    cap.windows = {"main"};
    cap.permissions = {"allow-ping", "allow-unhandled"};
    ASSERT_TRUE(app->add_capability(cap));
    shell::window_options o;
    o.label = "main";
    o.url = shell::webview_url::external(*url::parse(dashboard));
    auto built = app->create_window(o);
    ASSERT_TRUE(built);
    main = *built;
    o.label = "popup-0";
    auto other = app->create_window(o);
    ASSERT_TRUE(other);
    popup = *other;
  }

  // Calls from the main thread and pumps until the call is settled.
  std::shared_ptr<shell::fake::call_result> call(const shell::window_ref& w, const std::string& command,
                                                 std::string args, std::optional<url::url> page) {
    auto r = app->invoke_from_page(w, command, std::move(args), std::move(page));
    EXPECT_TRUE(app->pump_until([&] { return r->settled(); }));
    return r;
  }

  std::unique_ptr<shell::fake::app> app;
  shell::window_ref main, popup;
  std::vector<seen_call> seen;
};

TEST_F(dispatch_test, the_caller_is_refused_before_its_arguments_are_read) {
  const std::string huge_garbage(shell::max_invoke_args_bytes * 2, '[');
  struct row {
    const char* what;
    shell::window_ref window;
    std::optional<url::url> page;
    std::string command;
    std::string error;
  } rows[] = {
      {"another origin", main, *url::parse("https://evil.example.test/"), "ping", "command ping not allowed"},
      {"an opaque origin", main, std::nullopt, "ping",
       "command ping not allowed: the calling page has an opaque origin"},
      {"another window", popup, *url::parse(dashboard), "ping", "command ping not allowed"},
      {"no window", nullptr, *url::parse(dashboard), "ping", "command ping called from a web view without a window"},
      {"a command no capability grants", main, *url::parse(dashboard), "pong", "command pong not allowed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto got = call(r.window, r.command, huge_garbage, r.page);
    EXPECT_FALSE(got->resolved());
    EXPECT_EQ(got->error(), r.error);
  }
  EXPECT_TRUE(seen.empty());
}

TEST_F(dispatch_test, a_granted_call_gets_bounded_and_parsed_arguments) {
  const auto page = *url::parse(dashboard);
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string padding(shell::inline_parse_bytes * 4, ' ');
  struct row {
    const char* what;
    std::string args;
    std::optional<int> value;  // the answer; nullopt: rejected with `error`
    std::string error;
  } rows[] = {
      {"small", R"({"n": 7})", 7, ""},
      {"none", "", 0, ""},
      {"large, parsed off the main thread", R"({"n": 8})" + padding, 8, ""},
      {"as deep as allowed", R"({"n": 9, "a": )" + nested(shell::max_invoke_args_depth - 1) + "}", 9, ""},
      {"too deep", nested(shell::max_invoke_args_depth + 1), std::nullopt,
       "the arguments nest too deep (command ping)"},
      {"brackets in strings do not count", R"({"n": 10, "s": ")" + std::string(200, '[') + R"("})", 10, ""},
      {"too large", std::string(shell::max_invoke_args_bytes + 1, ' '), std::nullopt,
       "the arguments of ping are too large"},
      {"not JSON", "{nope", std::nullopt, "the arguments are not valid JSON (command ping)"},
      {"not JSON, large", "{nope" + padding, std::nullopt, "the arguments are not valid JSON (command ping)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    seen.clear();
    auto got = call(main, "ping", r.args, page);
    if (r.value) {
      ASSERT_TRUE(got->resolved()) << got->error();
      EXPECT_EQ(got->value(), *r.value);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_TRUE(seen[0].on_main_thread);
    } else {
      EXPECT_FALSE(got->resolved());
      EXPECT_EQ(got->error(), r.error);
      EXPECT_TRUE(seen.empty());
    }
  }
}

TEST_F(dispatch_test, a_call_no_hook_handles_is_not_found) {
  auto got = call(main, "unhandled", "{}", *url::parse(dashboard));
  EXPECT_FALSE(got->resolved());
  EXPECT_EQ(got->error(), "command unhandled not found");
}

}  // namespace
