// Moving and resizing frameless windows with the mouse: the drag script and its channel, the
// record of the web view's primary-button presses that every request is checked against, and
// the resize border of undecorated resizable windows. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace norvel::shell::gtk::detail {

// The script world of the drag script: page script shares the document with it, not its objects.
inline constexpr const char* drag_script_world = "norvel-window-drag";

// Width of the band along each edge of an undecorated resizable window that resizes it, in
// logical pixels.
inline constexpr int resize_border_width = 6;
// How far a corner's grip reaches along its two edges inside the border, in logical pixels.
inline constexpr int resize_corner_length = 16;

// The edge or corner that a point (logical pixels from the top left) of a width × height window
// resizes; `found` is false off the border.
struct resize_grip {
  bool found = false;
  GdkWindowEdge edge = GDK_WINDOW_EDGE_SOUTH_EAST;
};
[[nodiscard]] resize_grip resize_grip_at(int x, int y, int width, int height);

// Gives the window built around `view` its drag regions and its resize border: adds the drag
// script to `content`, watches the view's presses, and returns the widget to put into the
// window in place of the view. Everything set up here ends with the window.
[[nodiscard]] GtkWidget* attach_window_drag(GtkWindow* window, WebKitWebView* view, WebKitUserContentManager* content);

}  // namespace norvel::shell::gtk::detail
