#include <fstream>

#include "fixture.hpp"
#include "norvel/app/bridge.hpp"
#include "norvel/app/desktop.hpp"
#include "norvel/app/setup.hpp"

namespace norvel::test {
namespace {

TEST(StartModes, SwitchAndMarker) {
  const struct {
    std::vector<std::string> args;
    bool marker;
    bool hidden;
  } cases[] = {
      {{"Norvel"}, false, false},
      {{"Norvel", "--hidden"}, false, true},
      {{"Norvel", "--x", "--hidden", "y"}, false, true},
      {{"Norvel", "--hidden", "--hidden"}, false, true},
      {{"--hidden"}, false, true},  // the program's own name is searched too
      {{"Norvel", "--HIDDEN"}, false, false},
      {{"Norvel", "-hidden"}, false, false},
      {{"Norvel", "--hidden=1"}, false, false},
      {{"Norvel", "/hidden"}, false, false},
      {{"Norvel", " --hidden"}, false, false},
      {{"Norvel", "--hidden"}, true, false},
      {{"Norvel"}, true, false},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace + (c.marker ? " with marker" : ""));
    harness h(c.args);
    const auto marker = h.config_dir() / "show-after-update";
    if (c.marker) {
      std::filesystem::create_directories(h.config_dir());
      std::ofstream(marker).flush();
    }
    ASSERT_TRUE(h.app().run_setup());
    EXPECT_FALSE(std::filesystem::exists(marker));  // removed at every start
    auto main = h.app().fake_window("main");
    auto splash = h.app().fake_window("splash");
    if (c.hidden) {
      ASSERT_TRUE(main);
      EXPECT_FALSE(splash);
      EXPECT_FALSE(main->options().visible);
      EXPECT_TRUE(main->minimized());  // minimized, then shown
      EXPECT_TRUE(main->visible());
      const auto calls = main->calls();
      auto at = [&](const char* name) { return std::find(calls.begin(), calls.end(), name) - calls.begin(); };
      EXPECT_LT(at("minimize"), at("show"));
      EXPECT_EQ(h.app().fake_tasks().spawned(), 2);  // background_update and update_loop
    } else {
      EXPECT_FALSE(main);
      ASSERT_TRUE(splash);
      EXPECT_EQ(h.app().fake_tasks().spawned(), 2);  // startup_update and update_loop
    }
    EXPECT_EQ(h.app().windows().size(), 1u);
  }
}

TEST(StartModes, UnremovableMarkerCountsAsAbsent) {
  harness h({"Norvel", "--hidden"});
  // A non-empty folder of that name cannot be unlinked; it stays for the next start.
  std::filesystem::create_directories(h.config_dir() / "show-after-update" / "x");
  ASSERT_TRUE(h.app().run_setup());
  EXPECT_TRUE(h.app().fake_window("main"));
  EXPECT_TRUE(std::filesystem::exists(h.config_dir() / "show-after-update"));
}

TEST(StartModes, NoConfigurationFolderHonoursTheSwitch) {
  harness h({"Norvel", "--hidden"}, false);
  ASSERT_TRUE(h.app().run_setup());
  EXPECT_TRUE(h.app().fake_window("main"));
}

TEST(Splash, WindowOptions) {
  harness h;
  ASSERT_TRUE(h.app().run_setup());
  auto splash = h.app().fake_window("splash");
  ASSERT_TRUE(splash);
  const auto& o = splash->options();
  EXPECT_EQ(o.url.type, shell::webview_url::kind::local);
  EXPECT_EQ(o.url.value, "splash.html");
  EXPECT_EQ(o.title, "Norvel");
  EXPECT_EQ(o.inner_size, (shell::size{280, 280}));
  EXPECT_FALSE(o.resizable);
  EXPECT_FALSE(o.decorations);
  EXPECT_EQ(o.background_color, (shell::color{10, 10, 10, 255}));
  EXPECT_EQ(o.webview_background, (shell::color{10, 10, 10, 255}));
  EXPECT_EQ(o.theme, shell::theme::dark);
  EXPECT_TRUE(o.center);
  EXPECT_FALSE(o.gpu_compositing);
  EXPECT_FALSE(o.browser_keys);  // a status page: nothing to reload, zoom or print
  EXPECT_TRUE(o.visible);
  EXPECT_TRUE(o.initialization_scripts.empty());
  EXPECT_FALSE(o.user_agent);
  EXPECT_FALSE(o.on_navigation);
  EXPECT_FALSE(o.on_new_window);
  EXPECT_FALSE(o.on_permission_request);
  EXPECT_TRUE(o.on_page_load);
}

TEST(Splash, LoadedPageOpensTheMainWindowAndDestroysTheSplash) {
  harness h;
  ASSERT_TRUE(h.app().run_setup());
  auto splash = h.app().fake_window("splash");
  // Loaded twice before the task waits: one permit, one main window.
  splash->fire_page_load(shell::page_load_event::kind::started, u("http://127.0.0.1:41234/splash.html"));
  splash->fire_page_load(shell::page_load_event::kind::finished, u("http://127.0.0.1:41234/splash.html"));
  splash->fire_page_load(shell::page_load_event::kind::finished, u("http://127.0.0.1:41234/splash.html"));
  ASSERT_TRUE(h.app().pump_until([&] { return h.app().fake_window("main") != nullptr; }));
  // Only the background loop goes on.
  ASSERT_TRUE(h.app().fake_tasks().wait_for([&] { return h.app().fake_tasks().running() == 1; }));
  h.app().pump();
  auto main = h.app().fake_window("main");
  EXPECT_TRUE(main->options().visible);
  EXPECT_TRUE(splash->closed());
  const auto created = h.app().created();
  ASSERT_EQ(created.size(), 2u);
  // The browser keys are the dashboard's window's, not the start-up window's.
  EXPECT_EQ(created[0].label, "splash");
  EXPECT_FALSE(created[0].browser_keys);
  EXPECT_EQ(created[1].label, "main");
  EXPECT_TRUE(created[1].browser_keys);
}

TEST(Splash, TimeLimitOpensTheMainWindowWithoutThePage) {
  harness h;
  ASSERT_TRUE(h.app().run_setup());
  auto& tasks = h.app().fake_tasks();
  ASSERT_TRUE(tasks.wait_for([&] { return tasks.sleeping() == 2; }));  // startup_update, update_loop
  tasks.advance(std::chrono::milliseconds(7999));
  h.app().pump_until([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_FALSE(h.app().fake_window("main"));
  tasks.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(h.app().pump_until([&] { return h.app().fake_window("main") != nullptr; }));
  EXPECT_FALSE(h.app().fake_window("splash"));
}

TEST(Setup, CapabilityFailureStopsEverything) {
  harness h({"Norvel", "--hidden"});
  h.app().fail_add_capability(true);
  std::filesystem::create_directories(h.config_dir());
  std::ofstream(h.config_dir() / "show-after-update").flush();
  EXPECT_FALSE(h.app().run_setup());
  EXPECT_TRUE(h.app().windows().empty());
  EXPECT_TRUE(std::filesystem::exists(h.config_dir() / "show-after-update"));
  EXPECT_EQ(h.app().fake_tasks().spawned(), 0);
}

TEST(Setup, WindowFailureIsReturned) {
  for (bool hidden : {true, false}) {
    harness h(hidden ? std::vector<std::string>{"Norvel", "--hidden"} : std::vector<std::string>{"Norvel"});
    h.app().fail_create_window(true);
    EXPECT_FALSE(h.app().run_setup());
    EXPECT_EQ(h.app().fake_tasks().spawned(), 0);
  }
}

TEST(Capabilities, Shape) {
  const auto d = dashboard_capability(u("http://127.0.0.1:3000/app/"));
  EXPECT_EQ(d.identifier, "dashboard");
  EXPECT_FALSE(d.local);
  EXPECT_EQ(d.windows, std::vector<std::string>{"main"});
  EXPECT_EQ(d.remote_urls, (std::vector<std::string>{"http://127.0.0.1:3000/*"}));
  EXPECT_EQ(d.permissions, (std::vector<std::string>{"allow-minimize-window", "allow-toggle-maximize-window",
                                                      "allow-close-window", "allow-is-maximized", "allow-set-unread",
                                                      "allow-update-ready", "allow-restart-to-update",
                                                      "allow-app-version", "allow-open-startup-settings"}));
  const auto p = pages_capability();
  EXPECT_EQ(p.identifier, "pages");
  EXPECT_TRUE(p.local);
  EXPECT_FALSE(p.remote_urls);
  EXPECT_EQ(p.windows, std::vector<std::string>{"main"});
  EXPECT_EQ(p.permissions, (std::vector<std::string>{"allow-minimize-window", "allow-toggle-maximize-window",
                                                      "allow-close-window", "allow-is-maximized"}));
}

TEST(Capabilities, WhoMayCallWhat) {
  harness h;
  auto main = h.setup_and_open_main();
  ASSERT_TRUE(main);
  const shell::window_ref popup = h.open_popup(*main, "https://dash.example.test/p");
  ASSERT_TRUE(popup);

  const std::vector<std::string> buttons{"minimize_window", "toggle_maximize_window", "is_maximized"};
  const std::vector<std::string> dashboard_only{"update_ready", "app_version", "open_startup_settings",
                                                "restart_to_update"};
  auto allowed = [&](const shell::window_ref& w, const std::string& cmd, const char* page) {
    auto r = h.app().invoke_from_page(w, cmd, nlohmann::json::object(), u(page));
    EXPECT_TRUE(h.app().pump_until([&] { return r->settled(); }));
    return r->resolved();
  };
  for (const auto& cmd : buttons) {
    SCOPED_TRACE(cmd);
    EXPECT_TRUE(allowed(main, cmd, "https://dash.example.test/orders?x=1"));
    EXPECT_TRUE(allowed(main, cmd, "http://127.0.0.1:41234/offline.html?to=x&lang=en"));
    EXPECT_FALSE(allowed(popup, cmd, "https://dash.example.test/p"));
    EXPECT_FALSE(allowed(main, cmd, "https://dash.example.test:8443/"));
  }
  for (const auto& cmd : dashboard_only) {
    SCOPED_TRACE(cmd);
    EXPECT_TRUE(allowed(main, cmd, "https://dash.example.test/orders"));
    EXPECT_FALSE(allowed(main, cmd, "http://127.0.0.1:41234/offline.html"));
    EXPECT_FALSE(allowed(popup, cmd, "https://dash.example.test/p"));
  }
  // set_unread from the offline page is refused before its arguments are looked at.
  auto r = h.app().invoke_from_page(main, "set_unread", {{"count", 1}, {"href", "/"}}, u("http://127.0.0.1:41234/offline.html"));
  EXPECT_FALSE(r->resolved());
  EXPECT_FALSE(h.app().state<Desktop>().unread_count.with([](auto& v) { return v.has_value(); }));
  // A name the manifest does not hold never reaches the handler.
  auto unknown = h.app().invoke_from_page(main, "Close_window", nlohmann::json::object(), u("https://dash.example.test/"));
  EXPECT_TRUE(unknown->settled());
  EXPECT_FALSE(unknown->resolved());
}

}  // namespace
}  // namespace norvel::test
