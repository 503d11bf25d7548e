/*
 * Tests what a second start does to the running instance. It restores, shows and focuses the main
 * window, and does nothing during the splash. It rebuilds a main window the user closed, and it
 * keeps going when single steps of bring_to_front fail.
 */
#include "fixture.hpp"
#include "norvel/app/instance.hpp"

namespace norvel::test {
namespace {

TEST(SecondInstance, BringsTheMainWindowForward) {
  harness h({"Norvel", "--hidden"});
  auto main = h.setup();
  ASSERT_TRUE(main);
  // Started with --hidden, the main window begins minimized, which the second start must undo.
  ASSERT_TRUE(main->minimized());
  // Being maximized beforehand checks that restoring from minimized keeps the maximized state.
  main->set_maximized(true);
  h.app().second_instance({"Norvel", "--hidden"}, "/tmp");
  EXPECT_FALSE(main->minimized());
  EXPECT_TRUE(main->maximized());
  EXPECT_TRUE(main->visible());
  const auto calls = main->calls();
  // Only the last three calls are compared, so calls made during setup do not matter; their order
  // must be unminimize, show, focus.
  const std::vector<std::string> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_TRUE(main->focused_requested());
}

TEST(SecondInstance, DuringTheSplashNothingHappens) {
  harness h;
  ASSERT_TRUE(h.app().run_setup());
  auto splash = h.app().fake_window("splash");
  h.app().second_instance({"Norvel"}, "/");
  EXPECT_TRUE(splash->calls().empty());
}

// The user closed the main window while a popup kept the application running: a second start
// opens it again as at start (its remembered page and place, the bridge) and brings it forward.
TEST(SecondInstance, OpensTheMainWindowAgainOnceTheUserClosedIt) {
  harness h;
  auto main = h.setup_and_open_main();
  ASSERT_TRUE(main);
  auto popup = h.open_popup(*main, "https://dash.example.test/notebook");
  ASSERT_TRUE(popup);
  main->move_to({300, 200});
  main->set_url(u("https://dash.example.test/orders?tab=2"));
  ASSERT_TRUE(main->close());
  // Closing goes through the event pump, so the test waits for the fake to report it closed before
  // checking that the "main" label is free.
  ASSERT_TRUE(h.app().pump_until([&] { return main->closed(); }));
  ASSERT_EQ(h.app().fake_window("main"), nullptr);

  h.app().second_instance({"Norvel"}, "/");
  auto again = h.app().fake_window("main");
  ASSERT_TRUE(again);
  // A new window object is built from the remembered page and position.
  EXPECT_NE(again, main);
  const auto created = h.app().created();
  const auto& options = created.back();
  EXPECT_EQ(options.label, "main");
  EXPECT_EQ(options.url.value, "https://dash.example.test/orders?tab=2");
  EXPECT_FALSE(options.initialization_scripts.empty());
  EXPECT_EQ(again->outer_position().value(), (shell::position{300, 200}));
  EXPECT_TRUE(again->visible());
  EXPECT_TRUE(again->focused_requested());
  EXPECT_FALSE(popup->closed());
  // A further start finds it there.
  h.app().second_instance({"Norvel"}, "/");
  EXPECT_EQ(h.app().fake_window("main"), again);
}

TEST(BringToFront, EachFailureIsSkipped) {
  harness h({"Norvel", "--hidden"});
  auto main = h.setup();
  main->fail(shell::fake::op::unminimize);
  main->fail(shell::fake::op::show);
  bring_to_front(*main);
  EXPECT_TRUE(main->focused_requested());
}

}  // namespace
}  // namespace norvel::test
