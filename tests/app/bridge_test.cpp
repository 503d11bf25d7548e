/*
 * Tests the commands a dashboard page can invoke, using a fake shell. bridge_harness opens the
 * main window, and call invokes a command from it as if from DASHBOARD_PAGE, then pumps the event
 * loop until the result settles. The tests cover exact command names, each command's answer,
 * maximize handling when window operations fail, saving the last path on close and restart,
 * refusing calls without a window, broadcasting a stored pending update, set_unread's argument
 * checks, and the text of the injected bridge script.
 */
#include <fstream>
#include <iterator>

#include "fixture.hpp"
#include "norvel/app/bridge.hpp"
#include "norvel/app/desktop.hpp"
#include "norvel/app/update.hpp"

namespace norvel::test {
namespace {

const char* const DASHBOARD_PAGE = "https://dash.example.test/orders?tab=2";

struct bridge_harness : harness {
  bridge_harness() : harness() { main = setup_and_open_main(); }
  // Fails the test if the result never settles. The result is returned either way, so callers can
  // inspect it.
  std::shared_ptr<shell::fake::call_result> call(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    auto r = app().invoke_from_page(main, cmd, std::move(args), u(DASHBOARD_PAGE));
    EXPECT_TRUE(app().pump_until([&] { return r->settled(); }));
    return r;
  }
  std::shared_ptr<shell::fake::window> main;
};

// Names that differ only by case, a trailing space or a missing letter are rejected:
// dispatch_command matches names exactly.
TEST(Commands, OnlyTheNineExactNamesAreHandled) {
  bridge_harness h;
  for (const char* name : {"Set_unread", "set_unread ", "app_versio", "", "APP_VERSION"}) {
    shell::invoke call{name, h.main, nlohmann::json::object(), nullptr};
    EXPECT_FALSE(dispatch_command(h.app(), std::move(call))) << name;
  }
}

TEST(Commands, AnswersOfTheSimpleCommands) {
  bridge_harness h;
  EXPECT_EQ(h.call("app_version")->value(), "0.2.0");
  EXPECT_EQ(h.call("update_ready")->value(), false);
  EXPECT_TRUE(h.call("open_startup_settings")->value().is_null());
  EXPECT_EQ(h.app().fake_opener().startup_settings(), 1);
  // Only resolved() is checked after the failure, so the command answers even when the opener
  // fails.
  h.app().fake_opener().fail(true);
  EXPECT_TRUE(h.call("open_startup_settings")->resolved());

  EXPECT_TRUE(h.call("minimize_window")->value().is_null());
  EXPECT_TRUE(h.main->minimized());
  h.main->fail(shell::fake::op::minimize);
  EXPECT_TRUE(h.call("minimize_window")->resolved());
}

TEST(Commands, ToggleMaximizeAndIsMaximized) {
  bridge_harness h;
  EXPECT_EQ(h.call("is_maximized")->value(), false);
  h.call("toggle_maximize_window");
  EXPECT_TRUE(h.main->maximized());
  EXPECT_EQ(h.call("is_maximized")->value(), true);
  h.call("toggle_maximize_window");
  EXPECT_FALSE(h.main->maximized());
  // The state cannot be read: is_maximized answers false and the toggle maximizes.
  h.main->set_maximized(false);
  h.main->fail(shell::fake::op::is_maximized);
  EXPECT_EQ(h.call("is_maximized")->value(), false);
  auto r = h.call("toggle_maximize_window");
  EXPECT_TRUE(r->value().is_null());
  EXPECT_TRUE(h.main->maximized());
  // A failing window operation still answers null.
  h.main->fail(shell::fake::op::maximize);
  EXPECT_TRUE(h.call("toggle_maximize_window")->resolved());
}

TEST(Commands, CloseWindowSavesTheLastPathThenCloses) {
  bridge_harness h;
  h.main->set_url(u(DASHBOARD_PAGE));
  auto r = h.call("close_window");
  EXPECT_TRUE(r->value().is_null());
  ASSERT_TRUE(h.app().pump_until([&] { return h.main->closed(); }));
  std::ifstream in(h.config_dir() / "last-path.txt");
  // Only the path and query of the page address are saved: "/orders?tab=2" from DASHBOARD_PAGE,
  // without the origin.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "/orders?tab=2");
}

TEST(Commands, WindowCommandsWithoutAWindowFail) {
  bridge_harness h;
  for (const char* name : {"minimize_window", "toggle_maximize_window", "close_window", "is_maximized",
                           "restart_to_update", "set_unread"}) {
    // The arguments would pass set_unread's check, so every rejection here comes from the missing
    // window.
    auto r = h.app().invoke_from_page(nullptr, name, {{"count", 1}, {"href", "/"}}, u(DASHBOARD_PAGE));
    EXPECT_TRUE(r->settled()) << name;
    EXPECT_FALSE(r->resolved()) << name;
  }
}

TEST(Commands, RestartToUpdateWithNothingPendingDoesNothing) {
  bridge_harness h;
  h.main->set_url(u(DASHBOARD_PAGE));
  auto r = h.call("restart_to_update");
  EXPECT_TRUE(r->value().is_null());
  // With no update pending, neither the last path nor the window state is saved.
  EXPECT_FALSE(std::filesystem::exists(h.config_dir() / "last-path.txt"));
  EXPECT_TRUE(h.app().window_state_saves().empty());
}

TEST(Commands, RestartToUpdateKeepsAnUpdateThatCannotBeInstalled) {
  bridge_harness h;
  h.main->set_url(u(DASHBOARD_PAGE));
  h.app().fake_updater().fail_install(true);
  // The pending update is set directly, and installing it is made to fail. The state is still
  // saved, but the update stays pending with its bytes unchanged.
  h.app().state<Desktop>().pending_update.with([](auto& v) { v = pending("0.3.0", {1, 2, 3}); });
  EXPECT_EQ(h.call("update_ready")->value(), true);
  auto r = h.call("restart_to_update");
  EXPECT_TRUE(r->value().is_null());
  EXPECT_TRUE(std::filesystem::exists(h.config_dir() / "last-path.txt"));
  EXPECT_EQ(h.app().window_state_saves(), std::vector<std::uint32_t>{7});
  EXPECT_TRUE(std::filesystem::exists(h.config_dir() / ".window-state.json"));
  auto kept = h.app().state<Desktop>().pending_update.with([](auto& v) { return bytes_of(v); });
  EXPECT_EQ(kept, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(PendingUpdate, StoringTellsEveryOpenPage) {
  bridge_harness h;
  auto popup = h.open_popup(*h.main, "https://dash.example.test/p");
  ASSERT_TRUE(popup);
  // The update is stored from another thread. Each open page, the main window and the popup,
  // receives exactly one script that emits "update-ready".
  std::thread([&] { store_pending_update(h.app(), pending("0.3.0", {9})); }).join();
  const std::string script = R"(window.__norvelDesktopEmit?.("update-ready", true))";
  EXPECT_EQ(h.main->evals(), std::vector<std::string>{script});
  EXPECT_EQ(popup->evals(), std::vector<std::string>{script});
  EXPECT_EQ(h.call("update_ready")->value(), true);
}

// count must be a JSON integer from 0 to 4294967295. A float (even 2.0), a string, a negative
// number or a missing count is refused, as is a missing or null href or a non-object argument. A
// refused call rejects, stores no count and sets no overlay icon.
TEST(SetUnread, ArgumentCheck) {
  const struct {
    const char* name;
    nlohmann::json args;
    std::optional<std::uint32_t> count;  // nullopt: refused
  } cases[] = {
      {"zero", {{"count", 0}, {"href", "/"}}, 0u},
      {"largest", nlohmann::json::parse(R"({"count": 4294967295, "href": "/support"})"), 4294967295u},
      {"above range", nlohmann::json::parse(R"({"count": 4294967296, "href": "/"})"), std::nullopt},
      {"negative", nlohmann::json::parse(R"({"count": -1, "href": "/"})"), std::nullopt},
      {"fraction", nlohmann::json::parse(R"({"count": 2.5, "href": "/"})"), std::nullopt},
      {"whole float", nlohmann::json::parse(R"({"count": 2.0, "href": "/"})"), std::nullopt},
      {"string count", nlohmann::json::parse(R"({"count": "3", "href": "/"})"), std::nullopt},
      {"missing count", nlohmann::json::parse(R"({"href": "/"})"), std::nullopt},
      {"missing href", nlohmann::json::parse(R"({"count": 3})"), std::nullopt},
      {"null href", nlohmann::json::parse(R"({"count": 3, "href": null})"), std::nullopt},
      {"not an object", nlohmann::json::parse(R"([3, "/"])"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each case means the stored count starts empty, so a refused case cannot
    // see a count left by an earlier one.
    bridge_harness h;
    auto r = h.call("set_unread", c.args);
    const auto stored = h.app().state<Desktop>().unread_count.with([](auto& v) { return v; });
    if (c.count) {
      EXPECT_TRUE(r->resolved());
      EXPECT_TRUE(r->value().is_null());
      EXPECT_EQ(stored, c.count);
    } else {
      EXPECT_FALSE(r->resolved());
      EXPECT_FALSE(stored);
      EXPECT_TRUE(h.main->overlay_icons().empty());
    }
  }
}

TEST(SetUnread, RunsAsATaskOffTheMainThread) {
  bridge_harness h;
  // The spawned-task count rises by exactly one, which shows the work was handed to a task.
  const int before = h.app().fake_tasks().spawned();
  auto r = h.call("set_unread", {{"count", 4}, {"href", "/support"}});
  EXPECT_TRUE(r->resolved());
  EXPECT_EQ(h.app().fake_tasks().spawned(), before + 1);
}

// Checks that the script is an immediately invoked function, that it returns early when
// window.norvelDesktop already exists, and that it defines the emitter.
TEST(BridgeScript, Shape) {
  const std::string s(bridge_script());
  EXPECT_EQ(s.rfind("(() => {", 0), 0u);
  EXPECT_NE(s.find("})();"), std::string::npos);
  EXPECT_NE(s.find("if (window.norvelDesktop) return;"), std::string::npos);
  EXPECT_NE(s.find("window.__norvelShell.invoke(command, args)"), std::string::npos);
  EXPECT_NE(s.find("Object.defineProperty(window, \"__norvelDesktopEmit\", {\n    value:"), std::string::npos);
  // The eleven methods, in their order.
  std::size_t at = s.find("window.norvelDesktop = {");
  ASSERT_NE(at, std::string::npos);
  for (const char* m : {"setUnread: (count, href) => send(\"set_unread\", { count, href })",
                        "updateReady: () => invoke(\"update_ready\")", "onUpdateReady:",
                        "restartToUpdate: () => send(\"restart_to_update\")", "appVersion: () => invoke(\"app_version\")",
                        "openStartupSettings: () => send(\"open_startup_settings\")",
                        "minimizeWindow: () => send(\"minimize_window\")",
                        "toggleMaximizeWindow: () => send(\"toggle_maximize_window\")",
                        "closeWindow: () => send(\"close_window\")", "isMaximized: () => invoke(\"is_maximized\")",
                        "onMaximizedChange:"}) {
    // Each search starts where the previous method was found, so a method listed out of order is
    // not found and the test stops.
    const auto next = s.find(m, at);
    ASSERT_NE(next, std::string::npos) << m;
    at = next;
  }
}

}  // namespace
}  // namespace norvel::test
