// The browser keys of a window: which input means what, and how the page gets its say first.
//
// How WebKitGTK (2.50, GTK 3) hands input on, as measured on this machine with a web view whose
// key, scroll and button signals had handlers connected before and after its own:
// - Keys. The web view's own key-press handler sends every key to the web process and stops the
//   event, so a handler connected after it does not run then. Once the page has dispatched the
//   keydown, the web process says whether it was handled; a key that was not (no preventDefault
//   on keydown, and no default action of the engine, such as typing into a field) is delivered
//   once more through gtk_main_do_event, and this time the web view's handler lets it pass: the
//   handler connected after it sees exactly the keys the page left. So were F5, Ctrl+R,
//   Ctrl+Shift+R, Ctrl+F5, Ctrl with plus, =, minus, 0 and the keypad's + and -, and Ctrl+P, over
//   the page and in a text field.
// - Arrow keys are the exception: the engine takes every arrow key the page leaves as a scroll
//   (with Alt held, and over a page that cannot scroll, too) and reports it handled, so Alt+Left
//   and Alt+Right never come back. For them the keys script below, in a script world of its own,
//   reads once the keydown's dispatch is over whether the page cancelled it and says so to the
//   shell, which acts only on a press the display delivered to the window.
// - The wheel. The engine takes a turn the page leaves as a scroll of the page, Ctrl held or not;
//   only a turn over a page that cannot scroll comes back through GTK. Learning the page's answer
//   before the engine scrolls would take a blocking wheel listener in every page, which makes
//   every scroll of every page wait for its script. So Ctrl with the wheel is the window's: taken
//   before the engine, and the page sees no such turn (nor does it scroll).
// - The mouse's back and forward buttons (8 and 9). The engine gives them to the page as presses
//   of button 0, the primary button's number, and nothing comes back for a mouse event (the web
//   view stops every press). The page can neither tell them apart nor keep them: the window takes
//   them before the engine, the press navigating and the release going nowhere.
#include "browser_keys.hpp"

#include <string>
#include <string_view>

#include "norvel/shell/gtk/handles.hpp"

namespace norvel::shell::gtk::detail {

namespace {

constexpr const char* keys_world = "norvel-browser-keys";
constexpr const char* keys_channel = "norvelShellKeys";
constexpr const char* keys_state_key = "norvel-browser-keys";
// The modifiers a key's meaning depends on; lock modifiers (Num Lock, Caps Lock) are left out.
constexpr guint meaningful_modifiers =
    GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK;
constexpr guint back_button = 8;
constexpr guint forward_button = 9;
// The page's answer about an Alt+Left or Alt+Right keydown: "left:" or "kept:" and the key.
constexpr std::string_view left_answer = "left:";
constexpr std::string_view kept_answer = "kept:";
constexpr std::string_view back_key = "ArrowLeft";
constexpr std::string_view forward_key = "ArrowRight";
// Two zoom levels closer than this are the same level (the engine's is a double).
constexpr double zoom_tolerance = 0.001;

// Runs in every document of the window's page, frames included, in a world of its own, before
// page script: the page can neither reach its channel nor remove its listener. It answers for
// the keydowns the shell waits on (Alt with Left or Right, no other modifier) once their dispatch
// has ended, when the page's last listener has run.
constexpr const char* keys_script = R"JS((function () {
  'use strict';
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.norvelShellKeys;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var later = window.setTimeout.bind(window);
  window.addEventListener('keydown', function (e) {
    if (!e.isTrusted || !e.altKey || e.ctrlKey || e.shiftKey || e.metaKey) return;
    if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
    later(function () { post((e.defaultPrevented ? 'kept:' : 'left:') + e.key); }, 0);
  }, true);
})();)JS";

// The latest Alt+Left or Alt+Right press the display delivered to a window with browser keys,
// and how many presses of it wait for the page's answer. A popup runs its opener's user scripts
// and answers through its opener's content manager, so there is one record for every window: the
// keyboard is in one window at a time.
class history_presses {
 public:
  void pressed(WebKitWebView* view, browser_action action) {
    if (view != view_ || action != action_) {
      watch(view);
      action_ = action;
      unanswered_ = 0;
    }
    ++unanswered_;
  }

  // The answer for one press of `action`: the view to act on when the page left it to the window.
  [[nodiscard]] WebKitWebView* answered(browser_action action, bool left) {
    if (!view_ || unanswered_ == 0 || action != action_) return nullptr;
    --unanswered_;
    return left ? view_ : nullptr;
  }

 private:
  void watch(WebKitWebView* view) {
    if (view_) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    view_ = view;
    if (view_) g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  }

  WebKitWebView* view_ = nullptr;  // cleared by GObject when the view goes
  browser_action action_ = browser_action::none;
  unsigned unanswered_ = 0;
};

history_presses& presses() {
  static history_presses record;  // main thread only
  return record;
}

bool is_history(browser_action action) { return action == browser_action::back || action == browser_action::forward; }

// Per web view: the fraction of a wheel notch that smooth scrolling has reported so far.
struct view_keys {
  double wheel_pending = 0;
};

void release_print_operation(WebKitPrintOperation* operation, gpointer) { g_object_unref(operation); }

// The engine's print dialog for the page, as window.print() opens it. It runs a main loop of its
// own until it is answered, so it is opened from the main loop, not from inside the key's
// delivery.
gboolean run_print_dialog(gpointer data) {
  const object_ptr<WebKitWebView> view(static_cast<WebKitWebView*>(g_weak_ref_get(static_cast<GWeakRef*>(data))));
  if (!view || !gtk_widget_get_mapped(GTK_WIDGET(view.get()))) return G_SOURCE_REMOVE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view.get()));
  if (!GTK_IS_WINDOW(top)) return G_SOURCE_REMOVE;
  object_ptr<WebKitPrintOperation> operation(webkit_print_operation_new(view.get()));
  const auto answer = webkit_print_operation_run_dialog(operation.get(), GTK_WINDOW(top));
  if (answer == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
    // Printing goes on after the dialog: the operation lives until it has finished.
    g_signal_connect(operation.release(), "finished", G_CALLBACK(release_print_operation), nullptr);
  }
  return G_SOURCE_REMOVE;
}

void free_weak_view(gpointer data) {
  auto* weak = static_cast<GWeakRef*>(data);
  g_weak_ref_clear(weak);
  delete weak;
}

void open_print_dialog(WebKitWebView* view) {
  auto* weak = new GWeakRef;
  g_weak_ref_init(weak, view);
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_print_dialog, weak, free_weak_view);
}

void perform(WebKitWebView* view, browser_action action) {
  switch (action) {
    case browser_action::reload: webkit_web_view_reload(view); break;
    case browser_action::reload_bypassing_cache: webkit_web_view_reload_bypass_cache(view); break;
    case browser_action::zoom_in:
    case browser_action::zoom_out:
    case browser_action::zoom_reset:
      webkit_web_view_set_zoom_level(view, zoomed(webkit_web_view_get_zoom_level(view), action));
      break;
    // A history move is the engine's own, the same as the page's history.back(): the window's
    // navigation rule (navigation_policy.cpp and the application's hook) judges it as it judges
    // that one.
    case browser_action::back:
      if (webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
      break;
    case browser_action::forward:
      if (webkit_web_view_can_go_forward(view)) webkit_web_view_go_forward(view);
      break;
    case browser_action::print: open_print_dialog(view); break;
    case browser_action::none: break;
  }
}

// Before the engine: a history key is waited on; the page's answer comes through the script.
gboolean on_key_press(GtkWidget* view, GdkEventKey* e, gpointer) {
  const auto action = key_action(e->keyval, GdkModifierType(e->state));
  if (is_history(action)) presses().pressed(WEBKIT_WEB_VIEW(view), action);
  return FALSE;
}

// After the engine: a key the page left.
gboolean on_key_left(GtkWidget* view, GdkEventKey* e, gpointer) {
  const auto action = key_action(e->keyval, GdkModifierType(e->state));
  if (action == browser_action::none) return FALSE;
  // A history key that comes back this way is answered: the script's answer for it does nothing.
  if (is_history(action)) (void)presses().answered(action, false);
  perform(WEBKIT_WEB_VIEW(view), action);
  return TRUE;
}

gboolean on_scroll(GtkWidget* view, GdkEventScroll* e, gpointer data) {
  auto& keys = *static_cast<view_keys*>(data);
  const auto zoom = wheel_zoom_of(e->direction, e->delta_y, GdkModifierType(e->state), keys.wheel_pending);
  if (!zoom.zooms) return FALSE;
  auto* web_view = WEBKIT_WEB_VIEW(view);
  for (int i = 0; i < zoom.steps; ++i) perform(web_view, browser_action::zoom_in);
  for (int i = 0; i > zoom.steps; --i) perform(web_view, browser_action::zoom_out);
  return TRUE;
}

gboolean on_button_press(GtkWidget* view, GdkEventButton* e, gpointer) {
  const auto action = button_action(e->button);
  if (action == browser_action::none) return FALSE;
  // GTK adds a double- and a triple-press event to quick presses: one press, one move.
  if (e->type == GDK_BUTTON_PRESS) perform(WEBKIT_WEB_VIEW(view), action);
  return TRUE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* e, gpointer) {
  return button_action(e->button) == browser_action::none ? FALSE : TRUE;
}

void on_keys_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  const std::string text = take_string(jsc_value_to_string(value));
  const std::string_view answer = text;
  const bool left = answer.starts_with(left_answer);
  if (!left && !answer.starts_with(kept_answer)) return;
  const std::string_view key = answer.substr(left ? left_answer.size() : kept_answer.size());
  const auto action = key == back_key      ? browser_action::back
                      : key == forward_key ? browser_action::forward
                                           : browser_action::none;
  if (action == browser_action::none) return;
  if (WebKitWebView* view = presses().answered(action, left)) perform(view, action);
}

}  // namespace

browser_action key_action(guint keyval, GdkModifierType state) {
  const guint modifiers = state & meaningful_modifiers;
  const guint key = gdk_keyval_to_lower(keyval);
  constexpr guint ctrl = GDK_CONTROL_MASK;
  constexpr guint ctrl_shift = GDK_CONTROL_MASK | GDK_SHIFT_MASK;
  if (modifiers == 0 && key == GDK_KEY_F5) return browser_action::reload;
  if (modifiers == GDK_MOD1_MASK) {
    if (key == GDK_KEY_Left || key == GDK_KEY_KP_Left) return browser_action::back;
    if (key == GDK_KEY_Right || key == GDK_KEY_KP_Right) return browser_action::forward;
    return browser_action::none;
  }
  if (modifiers == ctrl) {
    if (key == GDK_KEY_r) return browser_action::reload;
    if (key == GDK_KEY_F5) return browser_action::reload_bypassing_cache;
    if (key == GDK_KEY_p) return browser_action::print;
  }
  if (modifiers == ctrl_shift && key == GDK_KEY_r) return browser_action::reload_bypassing_cache;
  if (modifiers == ctrl || modifiers == ctrl_shift) {
    if (key == GDK_KEY_plus || key == GDK_KEY_equal || key == GDK_KEY_KP_Add) return browser_action::zoom_in;
    if (key == GDK_KEY_minus || key == GDK_KEY_KP_Subtract) return browser_action::zoom_out;
    if (key == GDK_KEY_0 || key == GDK_KEY_KP_0) return browser_action::zoom_reset;
  }
  return browser_action::none;
}

browser_action button_action(guint button) {
  if (button == back_button) return browser_action::back;
  if (button == forward_button) return browser_action::forward;
  return browser_action::none;
}

wheel_zoom wheel_zoom_of(GdkScrollDirection direction, double delta_y, GdkModifierType state, double& pending) {
  if ((state & meaningful_modifiers) != GDK_CONTROL_MASK) return {};
  switch (direction) {
    case GDK_SCROLL_UP: pending = 0; return {true, 1};
    case GDK_SCROLL_DOWN: pending = 0; return {true, -1};
    case GDK_SCROLL_SMOOTH: {
      if (delta_y == 0) return {};  // sideways
      pending -= delta_y;           // a negative delta turns away from the user: in
      const int steps = int(pending);
      pending -= steps;
      return {true, steps};
    }
    case GDK_SCROLL_LEFT:
    case GDK_SCROLL_RIGHT: return {};
  }
  return {};
}

double zoomed(double level, browser_action action) {
  switch (action) {
    case browser_action::zoom_reset: return default_zoom;
    case browser_action::zoom_in:
      for (double z : zoom_levels) {
        if (z > level + zoom_tolerance) return z;
      }
      return level;
    case browser_action::zoom_out:
      for (auto z = zoom_levels.rbegin(); z != zoom_levels.rend(); ++z) {
        if (*z < level - zoom_tolerance) return *z;
      }
      return level;
    default: return level;
  }
}

void attach_browser_keys(WebKitWebView* view, WebKitUserContentManager* content) {
  auto* keys = new view_keys;
  g_object_set_data_full(G_OBJECT(view), keys_state_key, keys, [](gpointer p) { delete static_cast<view_keys*>(p); });
  // The handlers live as long as the web view and its content manager, and need nothing else.
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  g_signal_connect_after(view, "key-press-event", G_CALLBACK(on_key_left), nullptr);
  g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), keys);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), nullptr);

  const owner<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new_for_world(keys_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, keys_world, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
  webkit_user_content_manager_register_script_message_handler_in_world(content, keys_channel, keys_world);
  const std::string message_signal = std::string("script-message-received::") + keys_channel;
  g_signal_connect(content, message_signal.c_str(), G_CALLBACK(on_keys_message), nullptr);
}

}  // namespace norvel::shell::gtk::detail
