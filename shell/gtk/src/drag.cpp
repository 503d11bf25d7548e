// Window drag regions, double-click maximize and the resize border of frameless windows.
#include "drag.hpp"

#include <array>
#include <vector>
#include <cmath>
#include <string>
#include <string_view>

#include "drag_script.hpp"
#include "norvel/shell/gtk/handles.hpp"

namespace norvel::shell::gtk::detail {

namespace {

constexpr const char* drag_channel = "norvelShellDrag";
constexpr const char* drag_state_key = "norvel-window-drag";
constexpr std::string_view move_request = "move";
constexpr std::string_view maximize_request = "maximize";
// States in which a window has no border to resize it by.
constexpr int borderless_states = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;
constexpr std::size_t edge_count = 8;
// The cursor of each GdkWindowEdge, in the order of that enumeration.
constexpr std::array<const char*, edge_count> edge_cursors = {"nw-resize", "n-resize",  "ne-resize", "w-resize",
                                                              "e-resize",  "sw-resize", "s-resize",  "se-resize"};

// The latest primary-button press on the web view, as GTK delivered it from the display.
// Presses pair up into double clicks as on a title bar: the second press of a pair completes
// one, and the next press starts a new pair.
struct press_record {
  bool held = false;          // pressed, not released, not used for a move yet
  bool first_of_pair = false;
  bool double_press = false;  // it completed a double click that was not used yet
  double x_root = 0;
  double y_root = 0;
  guint32 time = 0;
};

// Lives as long as the GtkWindow (its object data); acts only until the window is destroyed.
struct window_drag {
  GtkWindow* window = nullptr;
  object_ptr<WebKitWebView> view;
  object_ptr<WebKitUserContentManager> content;
  GtkWidget* overlay = nullptr;
  std::array<GtkWidget*, 4> bands{};
  std::array<object_ptr<GdkCursor>, edge_count> cursors;
  press_record press;
  bool live = true;
  std::vector<signal_connection> page_signals;  // of the view and its content, until the window is destroyed
};

bool primary_button_down(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!window || !pointer) return false;
  GdkModifierType mask{};
  gdk_window_get_device_position(window, pointer, nullptr, nullptr, &mask);
  return (mask & GDK_BUTTON1_MASK) != 0;
}

// A move starts only from a press that the display delivered to this web view and that is
// still held, whatever the page says; each press starts at most one.
void start_move(window_drag& d) {
  if (!d.press.held || !primary_button_down(GTK_WIDGET(d.view.get()))) return;
  d.press.held = false;
  gtk_window_begin_move_drag(d.window, GDK_BUTTON_PRIMARY, int(d.press.x_root), int(d.press.y_root), d.press.time);
}

// A title bar's double click: only after a real double press, and only for a window the user
// may resize.
void toggle_maximize(window_drag& d) {
  if (!d.press.double_press) return;
  d.press.double_press = false;
  d.press.held = false;
  if (!gtk_window_get_resizable(d.window)) return;
  if (gtk_window_is_maximized(d.window)) {
    gtk_window_unmaximize(d.window);
  } else {
    gtk_window_maximize(d.window);
  }
}

void on_drag_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& d = *static_cast<window_drag*>(data);
  if (!d.live) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  const std::string request = take_string(jsc_value_to_string(value));
  if (request == move_request) {
    start_move(d);
  } else if (request == maximize_request) {
    toggle_maximize(d);
  }
}

gboolean on_view_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto& d = *static_cast<window_drag*>(data);
  if (e->button != GDK_BUTTON_PRIMARY || e->type != GDK_BUTTON_PRESS) return FALSE;
  gint double_click_time = 0, double_click_distance = 0;
  g_object_get(gtk_widget_get_settings(GTK_WIDGET(d.view.get())), "gtk-double-click-time", &double_click_time,
               "gtk-double-click-distance", &double_click_distance, nullptr);
  const bool pairs = d.press.first_of_pair && e->time - d.press.time <= guint32(double_click_time) &&
                     std::abs(e->x_root - d.press.x_root) <= double_click_distance &&
                     std::abs(e->y_root - d.press.y_root) <= double_click_distance;
  d.press = press_record{true, !pairs, pairs, e->x_root, e->y_root, e->time};
  return FALSE;  // the page gets the press as usual
}

gboolean on_view_release(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto& d = *static_cast<window_drag*>(data);
  if (e->button == GDK_BUTTON_PRIMARY) d.press.held = false;
  return FALSE;
}

// ---- resize border --------------------------------------------------------------------------

void update_border(window_drag& d, int state) {
  const bool show = d.live && gtk_window_get_resizable(d.window) && !gtk_window_get_decorated(d.window) &&
                    (state & borderless_states) == 0;
  for (GtkWidget* band : d.bands) gtk_widget_set_visible(band, show);
}

int window_state(GtkWindow* window) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window));
  return g ? int(gdk_window_get_state(g)) : 0;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  update_border(*static_cast<window_drag*>(data), int(e->new_window_state));
  return FALSE;
}

void on_frame_changed(GObject*, GParamSpec*, gpointer data) {
  auto& d = *static_cast<window_drag*>(data);
  update_border(d, window_state(d.window));
}

resize_grip grip_of(window_drag& d, GtkWidget* band, double x, double y) {
  int ox = 0, oy = 0;
  if (!gtk_widget_translate_coordinates(band, d.overlay, int(x), int(y), &ox, &oy)) return {};
  return resize_grip_at(ox, oy, gtk_widget_get_allocated_width(d.overlay), gtk_widget_get_allocated_height(d.overlay));
}

void show_cursor(window_drag& d, GtkWidget* band, GdkWindow* where, double x, double y) {
  const auto grip = grip_of(d, band, x, y);
  if (grip.found) gdk_window_set_cursor(where, d.cursors[std::size_t(grip.edge)].get());
}

gboolean on_band_enter(GtkWidget* band, GdkEventCrossing* e, gpointer data) {
  show_cursor(*static_cast<window_drag*>(data), band, e->window, e->x, e->y);
  return FALSE;
}

gboolean on_band_motion(GtkWidget* band, GdkEventMotion* e, gpointer data) {
  show_cursor(*static_cast<window_drag*>(data), band, e->window, e->x, e->y);
  return TRUE;
}

gboolean on_band_press(GtkWidget* band, GdkEventButton* e, gpointer data) {
  auto& d = *static_cast<window_drag*>(data);
  if (e->type != GDK_BUTTON_PRESS || e->button != GDK_BUTTON_PRIMARY) return TRUE;
  const auto grip = grip_of(d, band, e->x, e->y);
  if (grip.found) gtk_window_begin_resize_drag(d.window, grip.edge, int(e->button), int(e->x_root), int(e->y_root), e->time);
  return TRUE;
}

GtkWidget* make_band(window_drag& d, GtkAlign h, GtkAlign v) {
  GtkWidget* band = gtk_event_box_new();
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(band), FALSE);
  gtk_widget_set_halign(band, h);
  gtk_widget_set_valign(band, v);
  if (h == GTK_ALIGN_FILL) {
    gtk_widget_set_size_request(band, -1, resize_border_width);
  } else {
    gtk_widget_set_size_request(band, resize_border_width, -1);
  }
  gtk_widget_add_events(band, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_ENTER_NOTIFY_MASK);
  g_signal_connect(band, "enter-notify-event", G_CALLBACK(on_band_enter), &d);
  g_signal_connect(band, "motion-notify-event", G_CALLBACK(on_band_motion), &d);
  g_signal_connect(band, "button-press-event", G_CALLBACK(on_band_press), &d);
  return band;
}

// ---- lifetime -------------------------------------------------------------------------------

void on_window_destroy(GtkWidget*, gpointer data) {
  auto& d = *static_cast<window_drag*>(data);
  if (!d.live) return;
  d.live = false;
  d.page_signals.clear();
  webkit_user_content_manager_unregister_script_message_handler_in_world(d.content.get(), drag_channel,
                                                                         drag_script_world);
}

void free_window_drag(gpointer data) {
  auto* d = static_cast<window_drag*>(data);
  on_window_destroy(nullptr, d);
  delete d;
}

}  // namespace

resize_grip resize_grip_at(int x, int y, int width, int height) {
  if (x < 0 || y < 0 || x >= width || y >= height) return {};
  const bool near_left = x < resize_border_width, near_right = x >= width - resize_border_width;
  const bool near_top = y < resize_border_width, near_bottom = y >= height - resize_border_width;
  const bool across = near_top || near_bottom, upright = near_left || near_right;
  if (!across && !upright) return {};
  const bool left = near_left || (across && x < resize_corner_length);
  const bool right = !left && (near_right || (across && x >= width - resize_corner_length));
  const bool top = near_top || (upright && y < resize_corner_length);
  const bool bottom = !top && (near_bottom || (upright && y >= height - resize_corner_length));
  GdkWindowEdge edge = GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) {
    edge = left ? GDK_WINDOW_EDGE_NORTH_WEST : right ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH;
  } else if (bottom) {
    edge = left ? GDK_WINDOW_EDGE_SOUTH_WEST : right ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH;
  } else {
    edge = left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
  }
  return resize_grip{true, edge};
}

GtkWidget* attach_window_drag(GtkWindow* window, WebKitWebView* view, WebKitUserContentManager* content) {
  auto* d = new window_drag;
  d->window = window;
  d->view = ref_object(view);
  d->content = ref_object(content);
  g_object_set_data_full(G_OBJECT(window), drag_state_key, d, free_window_drag);

  // The drag script, in the top-level document only: a frame does not decide how the window moves.
  owner<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new_for_world(
      drag_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, drag_script_world,
      nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
  webkit_user_content_manager_register_script_message_handler_in_world(content, drag_channel, drag_script_world);
  const std::string message_signal = std::string("script-message-received::") + drag_channel;
  d->page_signals.push_back(connect_signal(content, message_signal.c_str(), on_drag_message, d));
  d->page_signals.push_back(connect_signal(view, "button-press-event", on_view_press, d));
  d->page_signals.push_back(connect_signal(view, "button-release-event", on_view_release, d));

  // The web view with the resize border over its edges.
  d->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(d->overlay), GTK_WIDGET(view));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  for (std::size_t i = 0; i < edge_count; ++i) {
    d->cursors[i] = object_ptr<GdkCursor>(gdk_cursor_new_from_name(display, edge_cursors[i]));
  }
  d->bands = {make_band(*d, GTK_ALIGN_FILL, GTK_ALIGN_START), make_band(*d, GTK_ALIGN_FILL, GTK_ALIGN_END),
              make_band(*d, GTK_ALIGN_START, GTK_ALIGN_FILL), make_band(*d, GTK_ALIGN_END, GTK_ALIGN_FILL)};
  for (GtkWidget* band : d->bands) gtk_overlay_add_overlay(GTK_OVERLAY(d->overlay), band);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), d);
  g_signal_connect(window, "notify::resizable", G_CALLBACK(on_frame_changed), d);
  g_signal_connect(window, "notify::decorated", G_CALLBACK(on_frame_changed), d);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), d);
  update_border(*d, window_state(window));
  gtk_widget_show(d->overlay);
  return d->overlay;
}

}  // namespace norvel::shell::gtk::detail
