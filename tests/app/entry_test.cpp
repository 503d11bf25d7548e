/*
 * Checks what make_builder registers for the application, and the texts shown when start fails.
 * The builder is inspected directly, while the Desktop state is read through a harness app.
 */
#include "fixture.hpp"
#include "norvel/app/desktop.hpp"
#include "norvel/app/entry.hpp"

namespace norvel::test {
namespace {

TEST(Entry, WhatTheApplicationRegisters) {
  auto b = make_builder({"Norvel", "--hidden"});
  EXPECT_EQ(b.args, (std::vector<std::string>{"Norvel", "--hidden"}));
  EXPECT_TRUE(b.single_instance.has_value());
  ASSERT_TRUE(b.window_state.has_value());
  EXPECT_EQ(b.window_state->flags, 7u);
  EXPECT_EQ(b.window_state->file_name, ".window-state.json");
  // Window state is remembered for the "main" label only; the splash and numbered popup labels are
  // filtered out.
  EXPECT_TRUE(b.window_state->label_filter("main"));
  EXPECT_FALSE(b.window_state->label_filter("splash"));
  EXPECT_FALSE(b.window_state->label_filter("popup-0"));
  EXPECT_EQ(b.states.count(std::type_index(typeid(Desktop))), 1u);
  EXPECT_TRUE(b.setup);
  EXPECT_TRUE(b.on_command);
}

TEST(Entry, DesktopStartsEmpty) {
  harness h;
  auto& d = h.app().state<Desktop>();
  EXPECT_FALSE(d.pending_update.with([](auto& v) { return v.has_value(); }));
  EXPECT_FALSE(d.unread_count.with([](auto& v) { return v.has_value(); }));
}

TEST(Entry, StartFailureMessage) {
  EXPECT_EQ(start_failure_message({shell::errc::platform, "no display"}), "Norvel failed to start: no display");
  // Line breaks in the error become spaces, so "two\nlines" yields one line; the context message
  // likewise keeps no CR or LF.
  EXPECT_EQ(start_failure_message({shell::errc::platform, "two\nlines"}), "Norvel failed to start: two lines");
  EXPECT_EQ(context_failure_message({shell::errc::platform, "x\r\ny"}).find_first_of("\r\n"), std::string::npos);
}

}  // namespace
}  // namespace norvel::test
