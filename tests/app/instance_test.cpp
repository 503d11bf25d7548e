#include "fixture.hpp"
#include "norvel/app/instance.hpp"

namespace norvel::test {
namespace {

TEST(SecondInstance, BringsTheMainWindowForward) {
  harness h({"Norvel", "--hidden"});
  auto main = h.setup();
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->minimized());
  main->set_maximized(true);
  h.app().second_instance({"Norvel", "--hidden"}, "/tmp");
  EXPECT_FALSE(main->minimized());
  EXPECT_TRUE(main->maximized());
  EXPECT_TRUE(main->visible());
  const auto calls = main->calls();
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
