// The owner kit's signal connection: the handler stops with its owner, and an instance that goes
// first is never touched again.
#include <gio/gio.h>

#include <utility>

#include <gtest/gtest.h>

#include "norvel/shell/gtk/handles.hpp"

namespace {

using norvel::shell::gtk::connect_signal;
using norvel::shell::gtk::object_ptr;
using norvel::shell::gtk::signal_connection;

void count_activation(GSimpleAction*, GVariant*, gpointer data) { ++*static_cast<int*>(data); }

object_ptr<GSimpleAction> make_action() { return object_ptr<GSimpleAction>(g_simple_action_new("a", nullptr)); }

void activate(GSimpleAction* a) { g_action_activate(G_ACTION(a), nullptr); }

TEST(SignalConnection, DisconnectsWhenItsOwnerGoes) {
  auto action = make_action();
  int calls = 0;
  {
    auto c = connect_signal(action.get(), "activate", count_activation, &calls);
    activate(action.get());
    EXPECT_EQ(calls, 1);
  }
  activate(action.get());
  EXPECT_EQ(calls, 1);
}

TEST(SignalConnection, AMovedConnectionStaysConnectedUntilItsNewOwnerGoes) {
  auto action = make_action();
  int calls = 0;
  signal_connection kept;
  {
    auto c = connect_signal(action.get(), "activate", count_activation, &calls);
    kept = std::move(c);
  }
  activate(action.get());
  EXPECT_EQ(calls, 1);
  kept.disconnect();
  activate(action.get());
  EXPECT_EQ(calls, 1);
}

TEST(SignalConnection, AnInstanceThatGoesFirstIsLeftAlone) {
  int calls = 0;
  auto action = make_action();
  auto c = connect_signal(action.get(), "activate", count_activation, &calls);
  action.reset();  // finalized here: the connection must not reach it afterwards
  c.disconnect();
  EXPECT_EQ(calls, 0);
}

}  // namespace
