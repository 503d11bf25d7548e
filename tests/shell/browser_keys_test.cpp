// What a window's browser keys, wheel and side buttons mean, and the zoom steps they take.
#include <gtest/gtest.h>

#include <gdk/gdkkeysyms.h>

#include "browser_keys.hpp"

namespace norvel::shell::gtk::detail {
namespace {

using enum browser_action;

constexpr auto no_modifier = GdkModifierType(0);
constexpr auto ctrl = GDK_CONTROL_MASK;
constexpr auto shift = GDK_SHIFT_MASK;
constexpr auto alt = GDK_MOD1_MASK;
constexpr auto ctrl_shift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
constexpr auto ctrl_alt = GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK);
constexpr auto alt_shift = GdkModifierType(GDK_MOD1_MASK | GDK_SHIFT_MASK);
constexpr auto ctrl_super = GdkModifierType(GDK_CONTROL_MASK | GDK_SUPER_MASK);
// Lock modifiers and buttons held change nothing.
constexpr auto num_lock = GDK_MOD2_MASK;
constexpr auto ctrl_locked = GdkModifierType(GDK_CONTROL_MASK | GDK_MOD2_MASK | GDK_LOCK_MASK | GDK_BUTTON1_MASK);
constexpr auto alt_locked = GdkModifierType(GDK_MOD1_MASK | GDK_MOD2_MASK);

TEST(browser_keys, keys_and_their_actions) {
  struct key_case {
    guint keyval;
    GdkModifierType state;
    browser_action action;
  };
  const key_case cases[] = {
      // Reload, and reload without the cache.
      {GDK_KEY_F5, no_modifier, reload},
      {GDK_KEY_F5, num_lock, reload},
      {GDK_KEY_r, ctrl, reload},
      {GDK_KEY_r, ctrl_locked, reload},
      {GDK_KEY_R, ctrl, reload},  // Caps Lock gives the capital letter
      {GDK_KEY_F5, ctrl, reload_bypassing_cache},
      {GDK_KEY_R, ctrl_shift, reload_bypassing_cache},
      {GDK_KEY_r, ctrl_shift, reload_bypassing_cache},
      {GDK_KEY_F5, shift, none},
      {GDK_KEY_F5, alt, none},
      {GDK_KEY_F5, ctrl_shift, none},
      {GDK_KEY_r, no_modifier, none},
      {GDK_KEY_r, alt, none},
      {GDK_KEY_r, ctrl_alt, none},
      {GDK_KEY_r, ctrl_super, none},
      // Zoom: plus is a shifted key on many layouts, = the same key unshifted.
      {GDK_KEY_plus, ctrl_shift, zoom_in},
      {GDK_KEY_plus, ctrl, zoom_in},
      {GDK_KEY_equal, ctrl, zoom_in},
      {GDK_KEY_KP_Add, ctrl, zoom_in},
      {GDK_KEY_KP_Add, ctrl_locked, zoom_in},
      {GDK_KEY_minus, ctrl, zoom_out},
      {GDK_KEY_KP_Subtract, ctrl, zoom_out},
      {GDK_KEY_0, ctrl, zoom_reset},
      {GDK_KEY_0, ctrl_shift, zoom_reset},
      {GDK_KEY_KP_0, ctrl, zoom_reset},
      {GDK_KEY_plus, no_modifier, none},
      {GDK_KEY_plus, shift, none},
      {GDK_KEY_minus, alt, none},
      {GDK_KEY_0, no_modifier, none},
      {GDK_KEY_KP_Add, ctrl_alt, none},
      {GDK_KEY_underscore, ctrl_shift, none},
      {GDK_KEY_parenright, ctrl_shift, none},
      // History.
      {GDK_KEY_Left, alt, back},
      {GDK_KEY_Left, alt_locked, back},
      {GDK_KEY_KP_Left, alt, back},
      {GDK_KEY_Right, alt, forward},
      {GDK_KEY_KP_Right, alt, forward},
      {GDK_KEY_Left, no_modifier, none},
      {GDK_KEY_Left, ctrl, none},
      {GDK_KEY_Left, alt_shift, none},
      {GDK_KEY_Left, ctrl_alt, none},
      {GDK_KEY_Up, alt, none},
      {GDK_KEY_BackSpace, no_modifier, none},
      // Print; find in page is no key of the window's.
      {GDK_KEY_p, ctrl, print},
      {GDK_KEY_P, ctrl, print},
      {GDK_KEY_P, ctrl_shift, none},
      {GDK_KEY_p, no_modifier, none},
      {GDK_KEY_f, ctrl, none},
      {GDK_KEY_Control_L, ctrl, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_action(c.keyval, c.state), c.action) << gdk_keyval_name(c.keyval) << " state " << c.state;
  }
}

TEST(browser_keys, side_buttons_move_in_the_history) {
  EXPECT_EQ(button_action(8), back);
  EXPECT_EQ(button_action(9), forward);
  for (guint other : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 10u}) EXPECT_EQ(button_action(other), none) << other;
}

TEST(browser_keys, ctrl_with_the_wheel_zooms_a_step_a_notch) {
  struct wheel_case {
    GdkScrollDirection direction;
    double delta_y;
    GdkModifierType state;
    bool zooms;
    int steps;
  };
  const wheel_case cases[] = {
      {GDK_SCROLL_UP, 0, ctrl, true, 1},
      {GDK_SCROLL_DOWN, 0, ctrl, true, -1},
      {GDK_SCROLL_UP, 0, ctrl_locked, true, 1},
      {GDK_SCROLL_SMOOTH, -1, ctrl, true, 1},
      {GDK_SCROLL_SMOOTH, 1, ctrl, true, -1},
      {GDK_SCROLL_SMOOTH, -3, ctrl, true, 3},
      // Not the window's: no Ctrl, other modifiers with it, sideways.
      {GDK_SCROLL_UP, 0, no_modifier, false, 0},
      {GDK_SCROLL_UP, 0, ctrl_shift, false, 0},
      {GDK_SCROLL_DOWN, 0, ctrl_alt, false, 0},
      {GDK_SCROLL_SMOOTH, -1, no_modifier, false, 0},
      {GDK_SCROLL_LEFT, 0, ctrl, false, 0},
      {GDK_SCROLL_RIGHT, 0, ctrl, false, 0},
      {GDK_SCROLL_SMOOTH, 0, ctrl, false, 0},
  };
  for (const auto& c : cases) {
    double pending = 0;
    const auto zoom = wheel_zoom_of(c.direction, c.delta_y, c.state, pending);
    EXPECT_EQ(zoom.zooms, c.zooms) << c.direction << " " << c.delta_y << " state " << c.state;
    EXPECT_EQ(zoom.steps, c.steps) << c.direction << " " << c.delta_y << " state " << c.state;
  }
}

TEST(browser_keys, smooth_scrolling_adds_fractions_of_a_notch) {
  // A touchpad's small movements: the window's, and one step per whole notch in one direction.
  double pending = 0;
  int steps = 0;
  for (int i = 0; i < 10; ++i) {
    const auto zoom = wheel_zoom_of(GDK_SCROLL_SMOOTH, -0.25, ctrl, pending);
    EXPECT_TRUE(zoom.zooms);
    steps += zoom.steps;
  }
  EXPECT_EQ(steps, 2);
  // Back the other way: what was left over counts against it.
  const auto back_out = wheel_zoom_of(GDK_SCROLL_SMOOTH, 1.0, ctrl, pending);
  EXPECT_EQ(back_out.steps, 0);
  EXPECT_EQ(wheel_zoom_of(GDK_SCROLL_SMOOTH, 0.75, ctrl, pending).steps, -1);
  // A notch of a wheel starts afresh.
  EXPECT_EQ(wheel_zoom_of(GDK_SCROLL_UP, 0, ctrl, pending).steps, 1);
  EXPECT_EQ(pending, 0);
}

TEST(browser_keys, zoom_steps_through_the_table_and_stays_within_it) {
  struct zoom_case {
    double from;
    browser_action action;
    double to;
  };
  const zoom_case cases[] = {
      {1.0, zoom_in, 1.1},
      {1.1, zoom_in, 1.25},
      {1.25, zoom_in, 1.5},
      {2.5, zoom_in, 3.0},
      {3.0, zoom_in, 3.0},
      {1.0, zoom_out, 0.9},
      {0.9, zoom_out, 0.8},
      {0.8, zoom_out, 0.67},
      {0.67, zoom_out, 0.5},
      {0.5, zoom_out, 0.5},
      {1.75, zoom_reset, 1.0},
      {0.5, zoom_reset, 1.0},
      // The engine's level is a double: a level a hair off a step is that step.
      {1.1000001, zoom_in, 1.25},
      {1.0999999, zoom_out, 1.0},
      // A level between steps goes to the next step in that direction.
      {1.2, zoom_in, 1.25},
      {1.2, zoom_out, 1.1},
      // Other actions leave it.
      {1.5, reload, 1.5},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(zoomed(c.from, c.action), c.to) << c.from << " action " << int(c.action);
  }
  // Every step in, then every step out, visits the whole table.
  double level = zoom_levels.front();
  for (std::size_t i = 1; i < zoom_levels.size(); ++i) {
    level = zoomed(level, zoom_in);
    EXPECT_DOUBLE_EQ(level, zoom_levels[i]);
  }
  for (std::size_t i = zoom_levels.size() - 1; i > 0; --i) {
    level = zoomed(level, zoom_out);
    EXPECT_DOUBLE_EQ(level, zoom_levels[i - 1]);
  }
}

}  // namespace
}  // namespace norvel::shell::gtk::detail
