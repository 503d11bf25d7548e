// A window's browser keys: reload, zoom, history and print from the keyboard, the wheel and the
// mouse's side buttons, with the page first where WebKitGTK lets it be. Main thread only.
#pragma once

#include <array>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace norvel::shell::gtk::detail {

enum class browser_action { none, reload, reload_bypassing_cache, zoom_in, zoom_out, zoom_reset, back, forward, print };

// The action of a key press (`keyval` and modifier `state` as GDK reports them; lock modifiers
// such as Num Lock do not count):
//   F5, Ctrl+R                       reload
//   Ctrl+F5, Ctrl+Shift+R            reload without the cache
//   Ctrl+plus, Ctrl+=, Ctrl+keypad + zoom in      (Shift allowed: it makes + on many layouts)
//   Ctrl+minus, Ctrl+keypad -        zoom out     (Shift allowed)
//   Ctrl+0, Ctrl+keypad 0            100 %        (Shift allowed)
//   Alt+Left, Alt+Right              back, forward (the keypad's arrows too)
//   Ctrl+P                           print
[[nodiscard]] browser_action key_action(guint keyval, GdkModifierType state);

// The action of a mouse button press: the back (8) and forward (9) buttons.
[[nodiscard]] browser_action button_action(guint button);

// What a scroll event does to the zoom: Ctrl with a vertical turn of the wheel zooms, in when
// turned away from the user. Smooth scrolling (touchpads, wheels under XInput 2) reports
// fractions of a notch: they add up in `pending`, and each whole notch is one step.
struct wheel_zoom {
  bool zooms = false;  // Ctrl with a vertical scroll: the event is the window's
  int steps = 0;       // > 0 in, < 0 out
};
[[nodiscard]] wheel_zoom wheel_zoom_of(GdkScrollDirection direction, double delta_y, GdkModifierType state,
                                       double& pending);

// The zoom levels a window steps through, as a browser's: 50 % to 300 %.
inline constexpr std::array<double, 12> zoom_levels = {0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
inline constexpr double default_zoom = 1.0;

// The zoom level after `action` (zoom_in, zoom_out, zoom_reset) from `level`: the next level of
// the table in that direction, kept within it; any other action leaves `level` as it is.
[[nodiscard]] double zoomed(double level, browser_action action);

// Gives a window's web view the browser keys: watches the view's keys, wheel and buttons, and
// adds to its `content` the script through which the page's answer to Alt+Left and Alt+Right
// reaches the shell. Everything set up here ends with the view and its content manager. The zoom
// level is the web view's own: it holds across the window's navigations and starts at 100 % in
// every window.
void attach_browser_keys(WebKitWebView* view, WebKitUserContentManager* content);

}  // namespace norvel::shell::gtk::detail
