/*
 * Tests how the main window is built and behaves. It covers the creation options, the browser
 * major version in the user agent, and failures after the window exists. It also covers refusing a
 * second main window, clearing the unread count on excluded pages, and reporting maximized changes
 * to the page. Those reports are scripts built by emit_script, which escapes text into a script
 * string literal with script_string.
 */
#include "fixture.hpp"
#include "norvel/app/bridge.hpp"
#include "norvel/app/desktop.hpp"
#include "norvel/app/main_window.hpp"

namespace norvel::test {
namespace {

TEST(MainWindow, Options) {
  harness h;
  auto main = h.setup_and_open_main();
  ASSERT_TRUE(main);
  const auto& o = main->options();
  EXPECT_EQ(o.label, "main");
  EXPECT_EQ(o.url.type, shell::webview_url::kind::external);
  EXPECT_EQ(o.url.value, "https://dash.example.test/app/");
  EXPECT_EQ(o.title, "Norvel");
  EXPECT_EQ(o.inner_size, (shell::size{1400, 900}));
  EXPECT_EQ(o.min_inner_size, (shell::size{810, 510}));
  EXPECT_TRUE(o.resizable);
  EXPECT_TRUE(o.visible);
  EXPECT_TRUE(o.transparent);
  EXPECT_FALSE(o.decorations);
  EXPECT_EQ(o.theme, shell::theme::dark);
  ASSERT_TRUE(o.webview_background);
  EXPECT_EQ(o.webview_background->a, 0);
  EXPECT_EQ(o.user_agent,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 "
            "Safari/537.36 Edg/130.0.0.0 NorvelDesktop");
  EXPECT_EQ(o.initialization_scripts, std::vector<std::string>{std::string(bridge_script())});
  EXPECT_TRUE(o.browser_keys);
  EXPECT_TRUE(o.on_page_load && o.on_navigation && o.on_new_window && o.on_download && o.on_permission_request);
}

TEST(MainWindow, MajorVersion) {
  // major_version keeps the text before the first dot, and a missing version falls back to "130".
  // An empty text stays empty, which leaves an empty major number in the agent string.
  EXPECT_EQ(major_version(std::string("131.0.2903.112")), "131");
  EXPECT_EQ(major_version(std::string("131")), "131");
  EXPECT_EQ(major_version(std::string("")), "");
  EXPECT_EQ(major_version(std::nullopt), "130");
  EXPECT_EQ(main_user_agent(""),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/.0.0.0 "
            "Safari/537.36 Edg/.0.0.0 NorvelDesktop");
}

TEST(MainWindow, FailuresAfterTheBuildAreReturnedAndTheWindowStays) {
  // Each failing step comes after the window is built: setup reports the failure, but the window
  // is neither closed nor removed.
  for (auto o : {shell::fake::op::minimize, shell::fake::op::show, shell::fake::op::is_maximized}) {
    harness h({"Norvel", "--hidden"});
    h.app().fail_on_new_windows(o);
    EXPECT_FALSE(h.app().run_setup());
    auto main = h.app().fake_window("main");
    ASSERT_TRUE(main);
    EXPECT_FALSE(main->closed());
  }
}

TEST(MainWindow, ASecondMainWindowIsRefused) {
  harness h({"Norvel", "--hidden"});
  ASSERT_TRUE(h.setup());
  auto again = create_main_window(h.app(), false);
  // "main" already exists, so creation is refused with label_taken and no second window is added.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, shell::errc::label_taken);
  EXPECT_EQ(h.app().windows().size(), 1u);
}

TEST(MainWindow, ExcludedPageLoadClearsTheUnreadCountAndBadge) {
  const struct {
    const char* page;
    shell::page_load_event::kind kind;
    bool clears;
  } cases[] = {
      {"https://dash.example.test/login?next=/orders", shell::page_load_event::kind::finished, true},
      {"https://dash.example.test/trial-ended", shell::page_load_event::kind::finished, true},
      {"https://dash.example.test/login", shell::page_load_event::kind::started, false},
      {"https://dash.example.test/login/", shell::page_load_event::kind::finished, false},
      {"https://dash.example.test/Login", shell::page_load_event::kind::finished, false},
      {"https://dash.example.test/orders", shell::page_load_event::kind::finished, false},
  };
  // Only a finished load of an exactly excluded path clears the count. A started load, "/login/"
  // and "/Login" leave it. Clearing also sets one null overlay icon, which removes the badge.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    harness h;
    auto main = h.setup_and_open_main();
    auto& desktop = h.app().state<Desktop>();
    // The count starts at 3, so a clear shows as a missing value.
    desktop.unread_count.with([](auto& v) { v = 3; });
    main->fire_page_load(c.kind, u(c.page));
    EXPECT_EQ(desktop.unread_count.with([](auto& v) { return v.has_value(); }), !c.clears);
    const auto icons = main->overlay_icons();
    if (c.clears) {
      ASSERT_EQ(icons.size(), 1u);
      EXPECT_FALSE(icons[0]);
    } else {
      EXPECT_TRUE(icons.empty());
    }
  }
}

TEST(MainWindow, MaximizedChangesReachThePageOnce) {
  harness h;
  auto main = h.setup_and_open_main();
  shell::window_event resized;
  resized.event = shell::window_event::kind::resized;
  // Only changes of the maximized state reach the page, so repeated resizes in one state emit
  // nothing. The four expected emits are true, false, true, then false once the state can't be
  // read.
  main->fire_event(resized);  // normal resize: nothing
  main->set_maximized(true);
  main->fire_event(resized);
  main->fire_event(resized);  // still maximized: nothing more
  main->set_maximized(false);
  main->fire_event(resized);
  main->set_maximized(true);
  main->fire_event(resized);
  main->fail(shell::fake::op::is_maximized);  // unreadable counts as not maximized
  main->fire_event(resized);
  EXPECT_EQ(main->evals(), (std::vector<std::string>{
                               R"(window.__norvelDesktopEmit?.("maximized", true))",
                               R"(window.__norvelDesktopEmit?.("maximized", false))",
                               R"(window.__norvelDesktopEmit?.("maximized", true))",
                               R"(window.__norvelDesktopEmit?.("maximized", false))",
                           }));
}

TEST(MainWindow, UnreadableStateWhileKeptMaximizedEmitsFalse) {
  harness h;
  auto main = h.setup_and_open_main();
  shell::window_event resized;
  main->set_maximized(true);
  main->fire_event(resized);
  // After a maximized state, a failed read counts as not maximized, so a change to false is
  // emitted.
  main->fail(shell::fake::op::is_maximized);
  main->fire_event(resized);
  EXPECT_EQ(main->evals(), (std::vector<std::string>{R"(window.__norvelDesktopEmit?.("maximized", true))",
                                                     R"(window.__norvelDesktopEmit?.("maximized", false))"}));
}

TEST(EmitToPage, ScriptStrings) {
  EXPECT_EQ(emit_script("update-ready", true), R"(window.__norvelDesktopEmit?.("update-ready", true))");
  EXPECT_EQ(script_string("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(script_string("line\nnext\ttab\r\x01\x7f"), R"("line\nnext\ttab\r\u0001\u007F")");
  EXPECT_EQ(script_string("Memeriksa pembaruan\u2026 100%"), "\"Memeriksa pembaruan\u2026 100%\"");
  EXPECT_EQ(script_string("</script>"), "\"</script>\"");
}

TEST(EmitToPage, AFailedEvaluationIsIgnored) {
  harness h;
  auto main = h.setup_and_open_main();
  main->fail(shell::fake::op::eval);
  // The evaluation error goes no further than emit_to_page, and no evaluation is recorded.
  emit_to_page(*main, "maximized", true);
  EXPECT_TRUE(main->evals().empty());
}

}  // namespace
}  // namespace norvel::test
