#include "gtk_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <gdk/gdkx.h>
#include <nlohmann/json.hpp>

#include "browser_keys.hpp"
#include "cookies.hpp"
#include "drag.hpp"
#include "overlay_icon.hpp"
#include "shell_app.hpp"
#include "norvel/shell/gtk/services.hpp"
#include "web_errors.hpp"

namespace norvel::shell::gtk::detail {

namespace {

constexpr const char* blank_page = "about:blank";
// The page loaded in place of one the user closes: about:blank with a query of hex digits.
constexpr std::string_view close_page_prefix = "about:blank?close-";
constexpr std::size_t close_token_length = 16;

std::string css_rgba(const color& c) {
  return "rgba(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," +
         std::to_string(c.a / 255.0) + ")";
}

GdkRGBA gdk_rgba(const color& c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// Logical pixels at scale `s` as physical ones.
struct size physical_size(int width, int height, double s) {
  return {std::uint32_t(std::lround(width * s)), std::uint32_t(std::lround(height * s))};
}
struct position physical_position(int x, int y, double s) {
  return {std::int32_t(std::lround(x * s)), std::int32_t(std::lround(y * s))};
}

// True when the window's GDK window (once realized) is in `state`.
bool in_state(GtkWindow* w, GdkWindowState state) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  return g && (gdk_window_get_state(g) & state) != 0;
}

// A script expression that is true only in documents of a page built with `settings`: its user
// agent is theirs. Windows whose initialization scripts must stay out of their popups carry a user
// agent of their own (popups keep the engine's).
std::string settings_test(WebKitSettings* settings) {
  const char* agent = webkit_settings_get_user_agent(settings);
  return "navigator.userAgent === " + nlohmann::json(std::string(agent ? agent : "")).dump();
}

permission_kind kind_of(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return permission_kind::geolocation;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    return webkit_user_media_permission_is_for_video_device(media) ? permission_kind::camera
                                                                   : permission_kind::microphone;
  }
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return permission_kind::notifications;
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return permission_kind::clipboard_read;
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) return permission_kind::media_key;
  return permission_kind::other;
}

// WebKitGTK keeps inside every web view a text view of its own that reads the desktop's key
// bindings. On GTK 3 the web view only forgets it when it is destroyed, and never releases it:
// each closed window would leave it behind, with its buffer and style (about 22 KiB). Destroyed
// here, while the web view still holds it, so that the web view unparents and releases it.
void release_key_binding_view(WebKitWebView* view) {
  std::vector<GtkWidget*> internal;
  gtk_container_forall(
      GTK_CONTAINER(view),
      [](GtkWidget* child, gpointer data) {
        if (GTK_IS_TEXT_VIEW(child)) static_cast<std::vector<GtkWidget*>*>(data)->push_back(child);
      },
      &internal);
  for (GtkWidget* child : internal) gtk_widget_destroy(child);
}

// A window that goes while a dialog of its own is open (the print dialog of window.print() or of
// Ctrl+P) answers it "cancel": such a dialog runs a main loop of its own, which would otherwise
// keep the application running without a window until someone closed it (measured with a
// termination signal).
void cancel_dialogs_of(GtkWindow* window) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t; t = t->next) {
    if (GTK_IS_DIALOG(t->data) && gtk_window_get_transient_for(GTK_WINDOW(t->data)) == window)
      gtk_dialog_response(GTK_DIALOG(t->data), GTK_RESPONSE_CANCEL);
  }
  g_list_free(toplevels);
}

}  // namespace

gtk_window::gtk_window(shell_app& app, window_options options)
    : app_(app), options_(std::move(options)), policy_(options_.on_navigation) {}

gtk_window::~gtk_window() {
  // GTK objects are released on the main thread only (WebKit ends the process when a web view is
  // released elsewhere). From another thread the release is posted, and the posted closure alone
  // owns them: nothing of them may be left for this thread to release once the main thread has
  // run it. When the loop has ended they are leaked, as the process is then about to exit.
  if (!window_ && !view_ && !content_ && default_icons_.empty() && signals_.empty()) return;
  struct held {
    object_ptr<GtkWidget> w;
    object_ptr<WebKitWebView> v;
    object_ptr<WebKitUserContentManager> c;
    icon_list i;
    std::vector<signal_connection> s;  // disconnected first
  };
  auto* h = new held{std::move(window_), std::move(view_), std::move(content_), std::move(default_icons_),
                     std::move(signals_)};
  if (app_.loop().on_main_thread()) {
    delete h;
    return;
  }
  (void)app_.loop().post([h] { delete h; });
}

template <class T>
result<T> gtk_window::on_main(std::function<result<T>()> fn) {
  // The window stays alive while the request runs.
  auto self = std::static_pointer_cast<gtk_window>(shared_from_this());
  return app_.loop().request<T>([self, fn = std::move(fn)]() -> result<T> {
    if (self->destroyed_ || !self->window_)
      return fail(errc::window_gone, "the window '" + self->label() + "' is gone");
    return fn();
  });
}
// Window operations defined in the files of their own concern (overlay_icon.cpp) use this one.
template result<void> gtk_window::on_main<void>(std::function<result<void>()> fn);

result<void> gtk_window::do_op(std::function<void(GtkWindow*)> op) {
  return on_main<void>([this, op = std::move(op)]() -> result<void> {
    op(GTK_WINDOW(window_.get()));
    return {};
  });
}

result<bool> gtk_window::ask(std::function<bool(GtkWindow*)> question) {
  return on_main<bool>(
      [this, question = std::move(question)]() -> result<bool> { return question(GTK_WINDOW(window_.get())); });
}

double gtk_window::scale() const { return window_ ? double(gtk_widget_get_scale_factor(window_.get())) : 1.0; }

result<void> gtk_window::build(const url::url& start) {
  // The web view: its user content (the shell's scripts first), settings and context.
  content_ = object_ptr<WebKitUserContentManager>(webkit_user_content_manager_new());
  auto add_script = [&](const std::string& source) {
    owner<WebKitUserScript, webkit_user_script_unref> s(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content_.get(), s.get());
  };
  for (const auto& s : app_.shell_scripts()) add_script(s);

  auto settings = object_ptr<WebKitSettings>(webkit_settings_new());
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
  if (options_.user_agent) webkit_settings_set_user_agent(settings.get(), options_.user_agent->c_str());
  if (!options_.gpu_compositing) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  // A popup is built related to its opener: same web context, same web process and session.
  std::shared_ptr<opener_handle> opener;
  if (options_.opener && options_.opener->native) {
    auto h = std::static_pointer_cast<opener_handle>(options_.opener->native);
    if (h->tag == opener_handle::tag_value && h->related) opener = h;
  }
  GObject* obj = nullptr;
  // Note: WebKit builds the page of a popup answered from `create` with its opener's page
  // configuration, so such a popup gets its opener's user scripts, not its own; the guard below
  // keeps the opener's window scripts out of it, and only the shell's own scripts run there. Its
  // settings (user agent) are its own, and its command calls are checked against its own window
  // label.
  // Any other window shares its web process with a window that is up, when there is one.
  if (WebKitWebView* related = opener ? opener->related.get() : app_.process_to_share(*this)) {
    obj = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                content_.get(), "settings", settings.get(), nullptr));
  } else {
    obj = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(), "user-content-manager",
                                content_.get(), "settings", settings.get(), nullptr));
  }
  view_ = sink_object(WEBKIT_WEB_VIEW(obj));
  app_.attach_bridge(view_.get());
  // A window's own scripts run only in documents of its own page. A popup runs the user scripts of
  // its opener's web view (WebKit builds it from the opener's page configuration) with settings
  // of its own, and a page takes a new id in every web process it moves to (a response with a
  // Cross-Origin-Opener-Policy swaps the process), so nothing bound to the web process or page id
  // a window started with can tell its documents from a popup's. What every process of a page
  // gets with it is the web view's settings: the scripts test the user agent, which no page
  // script can have touched before they run.
  const std::string guard = "if (" + settings_test(settings.get()) + ") {\n";
  for (const auto& s : options_.initialization_scripts) add_script(guard + s + "\n}\n");
  const bool popup_of_request = opener && opener->answering;
  if (popup_of_request) {
    opener->created = weak_from_this();
    opened_by_page_ = true;
    opened_by_ = app_.window_of(opener->related.get());
    request_names_size_ = opener->names_size;
  }
  if (options_.min_inner_size) {
    new_window_minimum_ = extent{int(options_.min_inner_size->width), int(options_.min_inner_size->height)};
  } else if (auto by = opened_by_.lock()) {
    new_window_minimum_ = by->new_window_minimum_;
  }

  if (options_.webview_background) {
    GdkRGBA c = gdk_rgba(*options_.webview_background);
    webkit_web_view_set_background_color(view_.get(), &c);
  }

  // The toplevel window.
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = ref_object(win);
  GtkWindow* gw = GTK_WINDOW(win);
  gtk_window_set_title(gw, options_.title.c_str());
  if (options_.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) {
      gtk_widget_set_visual(win, rgba);
      gtk_widget_set_app_paintable(win, TRUE);
    }
  }
  if (options_.theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 *options_.theme == theme::dark ? TRUE : FALSE, nullptr);
  }
  if (options_.background_color) {
    auto css = object_ptr<GtkCssProvider>(gtk_css_provider_new());
    const std::string rule = "window { background-color: " + css_rgba(*options_.background_color) + "; }";
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  if (options_.inner_size) {
    gtk_window_set_default_size(gw, int(options_.inner_size->width), int(options_.inner_size->height));
  }
  if (options_.min_inner_size) {
    GdkGeometry g{};
    g.min_width = int(options_.min_inner_size->width);
    g.min_height = int(options_.min_inner_size->height);
    gtk_window_set_geometry_hints(gw, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(gw, options_.resizable);
  gtk_window_set_decorated(gw, options_.decorations);
  if (!options_.focused) gtk_window_set_focus_on_map(gw, FALSE);
  default_icons_ = default_icons(app_.ctx());
  if (!default_icons_.empty()) set_window_icons(gw, default_icons_);
  if (options_.center) {
    gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  } else if (options_.position) {
    gtk_window_move(gw, options_.position->x, options_.position->y);
  }

  gtk_container_add(GTK_CONTAINER(win), attach_window_drag(gw, view_.get(), content_.get()));
  gtk_widget_show(GTK_WIDGET(view_.get()));
  connect_signals();
  // Restored state (place, size, maximized) is applied before the window is first shown.
  app_.window_created(*this);
  last_position_ = screen_position();

  if (popup_of_request) {
    // WebKit loads the request into the popup itself and says when it is ready to show.
    show_on_ready_ = options_.visible;
  } else {
    policy_.expect_shell_load(start.href());
    webkit_web_view_load_uri(view_.get(), start.href().c_str());
    if (options_.visible) gtk_widget_show(win);
  }
  return {};
}

void gtk_window::connect_signals() {
  GObject* v = G_OBJECT(view_.get());
  GObject* w = G_OBJECT(window_.get());
  signals_.push_back(connect_signal(v, "decide-policy", on_decide_policy, this));
  signals_.push_back(connect_signal(v, "load-changed", on_load_changed, this));
  signals_.push_back(connect_signal(v, "load-failed", on_load_failed, this));
  signals_.push_back(connect_signal(v, "load-failed-with-tls-errors", on_load_failed_tls, this));
  signals_.push_back(connect_signal(v, "web-process-terminated", on_web_process_terminated, this));
  signals_.push_back(connect_signal(v, "user-message-received", on_user_message, this));
  for (const char* input : {"button-press-event", "key-press-event", "touch-event"})
    signals_.push_back(connect_signal(v, input, on_user_input, this));
  signals_.push_back(connect_signal(v, "create", on_create, this));
  signals_.push_back(connect_signal(v, "ready-to-show", on_ready_to_show, this));
  signals_.push_back(connect_signal(v, "close", on_view_close, this));
  signals_.push_back(connect_signal(v, "script-dialog", on_script_dialog, this));
  signals_.push_back(connect_signal(v, "permission-request", on_permission_request, this));
  signals_.push_back(connect_signal(w, "configure-event", on_configure, this));
  signals_.push_back(connect_signal(w, "delete-event", on_delete, this));
  signals_.push_back(connect_signal(w, "focus-in-event", on_focus_in, this));
  signals_.push_back(connect_signal(w, "focus-out-event", on_focus_out, this));
  signals_.push_back(connect_signal(w, "notify::scale-factor", on_scale_changed, this));
  signals_.push_back(connect_signal(w, "destroy", on_destroy, this));
  signals_.push_back(connect_signal(w, "map-event", on_map, this));
  signals_.push_back(connect_signal(w, "window-state-event", on_window_state, this));
  if (options_.browser_keys) attach_browser_keys(view_.get(), content_.get());
}

// ---- events -------------------------------------------------------------------------------

void gtk_window::emit_window_event(const window_event& e) {
  std::vector<std::function<void(const window_event&)>> copy;
  {
    std::lock_guard lk(listeners_m_);
    for (auto& [id, fn] : listeners_) copy.push_back(fn);
  }
  for (auto& fn : copy) fn(e);
}

void gtk_window::emit_window_event(window_event::kind kind) {
  emit_window_event(window_event{.event = kind, .size = {}, .position = {}});
}

void gtk_window::emit_navigation_completed(const navigation_completed& c) {
  auto copy = completed_handlers_;
  for (auto& fn : copy) fn(*this, c);
}

gboolean gtk_window::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<gtk_window*>(data);
  GtkWindow* gw = GTK_WINDOW(self->window_.get());
  const double s = self->scale();
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(gw, &w, &h);
  gtk_window_get_position(gw, &x, &y);
  const struct size sz = physical_size(w, h, s);
  const struct position pos = physical_position(x, y, s);
  if (self->last_size_ != sz) {
    self->last_size_ = sz;
    self->emit_window_event(window_event{.event = window_event::kind::resized, .size = sz, .position = {}});
  }
  if (self->placed_) self->follow_position(pos);
  return FALSE;
}

void gtk_window::follow_position(const struct position& pos) {
  if (last_position_ == pos) return;
  last_position_ = pos;
  emit_window_event(window_event{.event = window_event::kind::moved, .size = {}, .position = pos});
}

struct position gtk_window::screen_position() {
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_.get()), &x, &y);
  return physical_position(x, y, scale());
}

gboolean gtk_window::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The window manager's close (its close button, Alt+F4): the page decides.
  static_cast<gtk_window*>(data)->ask_to_close();
  return TRUE;  // the window stays until the page agrees
}

gboolean gtk_window::on_focus_in(GtkWidget* w, GdkEventFocus*, gpointer data) {
  auto* self = static_cast<gtk_window*>(data);
  gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
  self->emit_window_event(window_event::kind::focused);
  return FALSE;
}

gboolean gtk_window::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* self = static_cast<gtk_window*>(data);
  self->emit_window_event(window_event::kind::unfocused);
  return FALSE;
}

void gtk_window::on_scale_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<gtk_window*>(data);
  self->emit_window_event(window_event::kind::scale_factor_changed);
}

gboolean gtk_window::on_map(GtkWidget* w, GdkEvent*, gpointer data) {
  auto* self = static_cast<gtk_window*>(data);
  if (!self->placed_) {
    // The window manager has placed the window: a place other than the one it was built or
    // restored with is the window's first move.
    self->placed_ = true;
    self->follow_position(self->screen_position());
    // A window a page opened lies wholly on its screen, frame included, whatever it asked for and
    // wherever the window manager put it.
    if (self->opened_by_page_) self->keep_in_work_area();
  }
  if (self->keep_minimized_) gtk_window_iconify(GTK_WINDOW(w));
  return FALSE;
}

gboolean gtk_window::on_window_state(GtkWidget* w, GdkEventWindowState* e, gpointer data) {
  auto* self = static_cast<gtk_window*>(data);
  // GDK reports an unmapped window as iconified at once; only the mapped state counts.
  if ((e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) && gtk_widget_get_mapped(w)) self->keep_minimized_ = false;
  // Restored while it kept the focus: the user sees it now.
  if ((e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && !(e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) &&
      gtk_window_is_active(GTK_WINDOW(w)))
    gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
  return FALSE;
}

void gtk_window::on_destroy(GtkWidget*, gpointer data) { static_cast<gtk_window*>(data)->handle_destroy(); }

void gtk_window::handle_destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  if (window_) cancel_dialogs_of(GTK_WINDOW(window_.get()));
  // The window's children are destroyed after this handler; the web view's own parts first.
  if (view_) release_key_binding_view(view_.get());
  // Keep this object alive until the app has forgotten it and the listeners have run.
  auto self = std::static_pointer_cast<gtk_window>(shared_from_this());
  emit_window_event(window_event::kind::destroyed);
  signals_.clear();
  app_.window_destroyed(*this);
}

// The page is asked the way a navigation away from it asks: the shell loads a blank page in its
// place, and WebKit runs the page's `beforeunload` handler, with the engine's prompt when the page
// asks for one, before that load starts. The window closes once it starts (on_load_changed), the
// page still showing; a page that keeps the user answers nothing, and nothing happens. (WebKit's
// own try-close gives a page 50 ms to answer and then closes it without asking: on a busy machine,
// a page with unsaved work lost it, measured.) The blank page's address carries a query of its own,
// so that it is a new document even in a window that shows about:blank.
void gtk_window::ask_to_close() {
  if (destroyed_ || !window_) return;
  if (!view_ || close_unanswered_) {
    request_close();
    return;
  }
  char token[close_token_length + 1];
  std::snprintf(token, sizeof token, "%08x%08x", g_random_int(), g_random_int());
  close_load_ = std::string(close_page_prefix) + token;
  close_unanswered_ = true;
  policy_.expect_shell_load(*close_load_);
  webkit_web_view_load_uri(view_.get(), close_load_->c_str());
}

gboolean gtk_window::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  // The page asks the user whether to leave it: the user's answer decides the close now.
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    static_cast<gtk_window*>(data)->close_unanswered_ = false;
  return FALSE;  // WebKit's own prompt
}

void gtk_window::close_if_left_empty() {
  if (!opened_by_page_ || policy_.committed() || destroyed_) return;
  auto weak = weak_from_this();
  (void)app_.loop().post([weak] {
    if (auto self = std::static_pointer_cast<gtk_window>(weak.lock())) self->request_close();
  });
}

void gtk_window::request_close() {
  if (destroyed_ || !window_) return;
  emit_window_event(window_event::kind::close_requested);
  if (!destroyed_ && window_) gtk_widget_destroy(window_.get());
}

// ---- web view ------------------------------------------------------------------------------

GtkWidget* gtk_window::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<gtk_window*>(data);
  if (!self->options_.on_new_window) return nullptr;
  // window.open() with no address, or an empty one, asks for a window on about:blank.
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto address = url::parse(uri && *uri ? uri : "about:blank");
  if (!address) return nullptr;
  // A frame of another origin gets no window, and hands nothing to the system, on its own.
  if (self->policy_.refuses_new_window(action)) return nullptr;
  auto handle = std::make_shared<opener_handle>();
  handle->related = ref_object(view);
  handle->answering = true;
  // Only a script's window.open can name a size; links and forms come as their own kinds.
  handle->names_size = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER;
  new_window_features features;
  features.opener.native = handle;
  // The requested size and position are known only once WebKit has the new view; they are
  // applied when it is ready to show.
  auto answer = self->options_.on_new_window(*address, features);
  handle->answering = false;
  if (answer.answer != new_window_response::kind::window || !answer.created) return nullptr;
  auto created = std::dynamic_pointer_cast<gtk_window>(handle->created.lock());
  if (!created || created != answer.created || created->destroyed_) return nullptr;
  return GTK_WIDGET(created->view_.get());
}

void gtk_window::on_ready_to_show(WebKitWebView* view, gpointer data) {
  auto* self = static_cast<gtk_window*>(data);
  if (!self->window_) return;
  self->size_as_requested(view);
  if (self->show_on_ready_) gtk_widget_show(self->window_.get());
  self->show_on_ready_ = false;
}

void gtk_window::size_as_requested(WebKitWebView* view) {
  GtkWindow* gw = GTK_WINDOW(window_.get());
  GdkRectangle g{};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &g);
  auto by = opened_by_.lock();
  if (by && by->window_) {
    extent opener;
    gtk_window_get_size(GTK_WINDOW(by->window_.get()), &opener.width, &opener.height);
    const extent size = new_window_size(request_names_size_, {g.width, g.height}, opener, new_window_minimum_);
    gtk_window_resize(gw, size.width, size.height);
  } else if (g.width > 0 && g.height > 0) {
    gtk_window_resize(gw, g.width, g.height);
  }
  // The engine gives a place only where the request named one; otherwise the window manager
  // places the window.
  if (g.x != 0 || g.y != 0) gtk_window_move(gw, g.x, g.y);
}

void gtk_window::keep_in_work_area() {
  GtkWidget* w = window_.get();
  GdkWindow* g = gtk_widget_get_window(w);
  if (!g) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(w), g);
  if (!monitor) return;
  GdkRectangle frame{}, area{};
  gdk_window_get_frame_extents(g, &frame);
  gdk_monitor_get_workarea(monitor, &area);
  const rectangle now{frame.x, frame.y, frame.width, frame.height};
  const rectangle fitted = fit_in_area(now, {area.x, area.y, area.width, area.height});
  if (fitted == now) return;
  GtkWindow* gw = GTK_WINDOW(w);
  if (fitted.width != now.width || fitted.height != now.height) {
    int width = 0, height = 0;
    gtk_window_get_size(gw, &width, &height);
    gtk_window_resize(gw, std::max(1, width - (now.width - fitted.width)),
                      std::max(1, height - (now.height - fitted.height)));
  }
  // The frame's top-left corner goes to the place given (north-west gravity).
  gtk_window_move(gw, fitted.x, fitted.y);
}

void gtk_window::on_view_close(WebKitWebView*, gpointer data) { static_cast<gtk_window*>(data)->request_close(); }

gboolean gtk_window::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* self = static_cast<gtk_window*>(data);
  if (!self->options_.on_permission_request) return FALSE;
  switch (self->options_.on_permission_request(*self, kind_of(request))) {
    case permission_state::allow: webkit_permission_request_allow(request); return TRUE;
    case permission_state::deny: webkit_permission_request_deny(request); return TRUE;
    case permission_state::no_decision: return FALSE;
  }
  return FALSE;
}

// ---- operations ----------------------------------------------------------------------------

result<void> gtk_window::minimize() {
  return do_op([this](GtkWindow* w) {
    // A window minimized before it is mapped must come up minimized; the window manager does not
    // always honour the initial iconic state, so it is asked again once mapped.
    keep_minimized_ = !gtk_widget_get_mapped(GTK_WIDGET(w));
    gtk_window_iconify(w);
  });
}
result<void> gtk_window::unminimize() {
  return do_op([this](GtkWindow* w) {
    keep_minimized_ = false;
    gtk_window_deiconify(w);
  });
}
result<void> gtk_window::maximize() {
  return do_op([](GtkWindow* w) { gtk_window_maximize(w); });
}
result<void> gtk_window::unmaximize() {
  return do_op([](GtkWindow* w) { gtk_window_unmaximize(w); });
}
// Shows the window in the state it has: a window minimized before it was first shown appears
// minimized.
result<void> gtk_window::show() {
  return do_op([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}
result<void> gtk_window::hide() {
  return do_op([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}
result<void> gtk_window::focus() {
  return do_op([this](GtkWindow* w) {
    keep_minimized_ = false;
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_present_with_time(w, GDK_CURRENT_TIME);
  });
}

result<void> gtk_window::close() {
  auto self = std::static_pointer_cast<gtk_window>(shared_from_this());
  if (app_.loop().ended()) return fail(errc::loop_ended, "the event loop has ended");
  return app_.loop().post([self] { self->ask_to_close(); });
}

result<void> gtk_window::destroy() {
  return do_op([](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); });
}

result<bool> gtk_window::is_maximized() {
  return ask([](GtkWindow* w) { return bool(gtk_window_is_maximized(w)); });
}
result<bool> gtk_window::is_minimized() {
  return ask([](GtkWindow* w) { return in_state(w, GDK_WINDOW_STATE_ICONIFIED); });
}
result<bool> gtk_window::is_visible() {
  return ask([](GtkWindow* w) { return bool(gtk_widget_get_visible(GTK_WIDGET(w))); });
}
result<bool> gtk_window::is_decorated() {
  return ask([](GtkWindow* w) { return bool(gtk_window_get_decorated(w)); });
}
result<bool> gtk_window::is_fullscreen() {
  return ask([](GtkWindow* w) { return in_state(w, GDK_WINDOW_STATE_FULLSCREEN); });
}
result<bool> gtk_window::is_foreground() {
  return ask([](GtkWindow* w) { return bool(gtk_window_is_active(w)); });
}

result<struct size> gtk_window::inner_size() {
  return on_main<struct size>([this]() -> result<struct size> {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_.get()), &w, &h);
    return physical_size(w, h, scale());
  });
}

result<struct position> gtk_window::outer_position() {
  return on_main<struct position>([this]() -> result<struct position> {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_.get()), &x, &y);
    return physical_position(x, y, scale());
  });
}

result<void> gtk_window::set_position(struct position p) {
  return on_main<void>([this, p]() -> result<void> {
    const double s = scale();
    gtk_window_move(GTK_WINDOW(window_.get()), int(std::lround(p.x / s)), int(std::lround(p.y / s)));
    return {};
  });
}

result<void> gtk_window::set_size(struct size sz) {
  if (sz.width == 0 || sz.height == 0) return fail(errc::invalid_argument, "a window size must not be zero");
  return on_main<void>([this, sz]() -> result<void> {
    const double s = scale();
    gtk_window_resize(GTK_WINDOW(window_.get()), std::max(1, int(std::lround(sz.width / s))),
                      std::max(1, int(std::lround(sz.height / s))));
    return {};
  });
}

result<void> gtk_window::set_decorations(bool decorated) {
  return do_op([decorated](GtkWindow* w) { gtk_window_set_decorated(w, decorated); });
}

result<void> gtk_window::set_fullscreen(bool fullscreen) {
  return do_op([fullscreen](GtkWindow* w) {
    if (fullscreen) {
      gtk_window_fullscreen(w);
    } else {
      gtk_window_unfullscreen(w);
    }
  });
}

result<double> gtk_window::scale_factor() {
  return on_main<double>([this]() -> result<double> { return scale(); });
}

result<std::vector<monitor>> gtk_window::monitors() {
  return on_main<std::vector<monitor>>([this]() -> result<std::vector<monitor>> {
    std::vector<monitor> out;
    GdkDisplay* d = gtk_widget_get_display(window_.get());
    const int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      GdkRectangle r{};
      gdk_monitor_get_geometry(m, &r);
      const int s = gdk_monitor_get_scale_factor(m);
      out.push_back(monitor{position{r.x * s, r.y * s}, size{std::uint32_t(r.width * s), std::uint32_t(r.height * s)},
                            double(s)});
    }
    return out;
  });
}

result<std::uint64_t> gtk_window::native_handle() {
  return on_main<std::uint64_t>([this]() -> result<std::uint64_t> {
    gtk_widget_realize(window_.get());
    GdkWindow* g = gtk_widget_get_window(window_.get());
    if (!g || !GDK_IS_X11_WINDOW(g)) return fail(errc::not_supported, "the window is not an X11 window");
    return std::uint64_t(gdk_x11_window_get_xid(g));
  });
}

result<void> gtk_window::request_user_attention() {
  // The urgency hint stays until the window is focused (focus-in, or restored while active).
  return do_op([](GtkWindow* w) {
    if (!gtk_window_is_active(w) || in_state(w, GDK_WINDOW_STATE_ICONIFIED)) gtk_window_set_urgency_hint(w, TRUE);
  });
}

std::uint64_t gtk_window::on_window_event(std::function<void(const window_event&)> listener) {
  std::lock_guard lk(listeners_m_);
  const auto id = next_listener_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

result<void> gtk_window::navigate(const url::url& address) {
  return on_main<void>([this, href = address.href()]() -> result<void> {
    policy_.expect_shell_load(href);
    webkit_web_view_load_uri(view_.get(), href.c_str());
    return {};
  });
}

result<void> gtk_window::eval(std::string script) {
  return on_main<void>([this, script = std::move(script)]() -> result<void> {
    services::invoke_bridge::run_script(view_.get(), script);
    return {};
  });
}

std::string gtk_window::shown_address() const {
  // Right after a load failed before committing, WebKit has no address: the failed load's
  // address is the page's (as it is for the error page WebKit then shows).
  const char* current = webkit_web_view_get_uri(view_.get());
  std::string uri = current && *current ? current : load_address_;
  // The page being closed shows until the window goes, while a blank page loads in its place.
  if (close_load_ && uri == *close_load_) uri = policy_.committed().value_or(load_address_);
  if (refused_address_) uri = *refused_address_;  // not the empty page WebKit put in its place
  if (failed_address_) uri = *failed_address_;    // not the page before, which WebKit names again
  // A main frame that was sent back from a frame-only address still shows the page before.
  if (sent_back_ && policy_.committed()) uri = *policy_.committed();
  return uri.empty() ? std::string(blank_page) : uri;
}

result<url::url> gtk_window::url() {
  return on_main<url::url>([this]() -> result<url::url> {
    const std::string uri = shown_address();
    auto parsed = url::parse(uri);
    if (!parsed) return fail(errc::platform, "the web view's address does not parse: " + uri);
    return *parsed;
  });
}

result<std::vector<cookie>> gtk_window::cookies(const url::url& address) {
  return on_main<std::vector<cookie>>([this, href = address.href()]() -> result<std::vector<cookie>> {
    return read_cookies(app_.loop(), view_.get(), href);
  });
}

result<void> gtk_window::on_navigation_completed(std::function<void(window&, const navigation_completed&)> handler) {
  return on_main<void>([this, handler = std::move(handler)]() -> result<void> {
    completed_handlers_.push_back(handler);
    return {};
  });
}

}  // namespace norvel::shell::gtk::detail
