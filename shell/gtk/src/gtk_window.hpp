// A GTK toplevel window with its one WebKit web view. The public operations may be called from
// any thread (they go through the event loop); everything else is main-thread only. Defined in
// gtk_window.cpp, with its navigation signals in navigation_policy.cpp and its badge in
// overlay_icon.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "norvel/shell/gtk/handles.hpp"
#include "navigation_policy.hpp"
#include "overlay_icon.hpp"
#include "popup_geometry.hpp"
#include "norvel/shell/window.hpp"

namespace norvel::shell::gtk::detail {

class shell_app;

// What a new-window request hands to the hook as the opener: the requesting web view. A window
// built with it while the request is being answered becomes the request's new window.
struct opener_handle {
  static constexpr std::uint32_t tag_value = 0x6e6f7076;  // tells the handle from foreign data
  std::uint32_t tag = tag_value;
  object_ptr<WebKitWebView> related;
  bool answering = false;  // the `create` signal is waiting for the hook's answer
  std::weak_ptr<window> created;
  // A script's window.open, whose features may name a size; a link or a form with a target names
  // none.
  bool names_size = false;
};

class gtk_window final : public window {
 public:
  gtk_window(shell_app& app, window_options options);
  ~gtk_window() override;

  // Main thread: builds the native window and web view, and starts the first load (unless the
  // web view is a popup that WebKit loads itself). `start` is the resolved start address.
  [[nodiscard]] result<void> build(const url::url& start);

  WebKitWebView* view() const { return view_.get(); }
  GtkWindow* native_window() const { return window_ ? GTK_WINDOW(window_.get()) : nullptr; }
  bool destroyed() const { return destroyed_; }

  // window
  const std::string& label() const override { return options_.label; }
  result<void> minimize() override;
  result<void> unminimize() override;
  result<void> maximize() override;
  result<void> unmaximize() override;
  result<void> show() override;
  result<void> hide() override;
  result<void> focus() override;
  result<void> close() override;
  result<void> destroy() override;
  result<bool> is_maximized() override;
  result<bool> is_minimized() override;
  result<bool> is_visible() override;
  result<bool> is_decorated() override;
  result<bool> is_fullscreen() override;
  result<bool> is_foreground() override;
  result<struct size> inner_size() override;
  result<struct position> outer_position() override;
  result<void> set_position(struct position physical) override;
  result<void> set_size(struct size physical_inner) override;
  result<void> set_decorations(bool decorated) override;
  result<void> set_fullscreen(bool fullscreen) override;
  result<double> scale_factor() override;
  result<std::vector<monitor>> monitors() override;
  result<std::uint64_t> native_handle() override;
  result<void> set_overlay_icon(std::optional<image> badge) override;
  result<void> request_user_attention() override;
  std::uint64_t on_window_event(std::function<void(const window_event&)> listener) override;
  result<void> navigate(const url::url& address) override;
  result<void> eval(std::string script) override;
  result<url::url> url() override;
  result<std::vector<cookie>> cookies(const url::url& address) override;
  result<void> on_navigation_completed(std::function<void(window&, const navigation_completed&)> handler) override;

  // Main thread, from the app's download handling.
  const window_options& options() const { return options_; }
  // Main thread: true when a download of `uri` (`referer`: its request's) must not be saved: a
  // document of another origin than the window's page started it without a user gesture.
  [[nodiscard]] bool refuses_download(const std::string& uri, const std::optional<std::string>& referer) const {
    return policy_.refuses_download(uri, referer);
  }
  // Main thread: the user asks to close the window (its close button, the window manager, the
  // page's own close button through the bridge). The page is asked first, as a browser asks before
  // it closes a tab: its `beforeunload` handler may keep it open (the user answers the engine's
  // prompt); once it agrees, the window closes as request_close does. A page that has not answered
  // a first request (hung, or its process stopped) is closed at the second.
  void ask_to_close();
  // Main thread: a window a page opened whose first page turned into a download: it shows nothing
  // and never will, so it goes (after the current signal), as a browser's tab for such a link does.
  // Windows that have shown a page stay.
  void close_if_left_empty();
  // Main thread: closes the window without asking the page (an exit that cannot wait for the
  // user): the close-request listeners first, then the window goes.
  void request_close();

 private:
  // Runs `fn` on the main thread against a live window.
  template <class T>
  result<T> on_main(std::function<result<T>()> fn);
  // Runs `op` / asks `question` on the main thread against the live window.
  result<void> do_op(std::function<void(GtkWindow*)> op);
  result<bool> ask(std::function<bool(GtkWindow*)> question);
  // Main thread: the address of the page the window shows (see url()).
  [[nodiscard]] std::string shown_address() const;

  void connect_signals();
  void emit_window_event(const window_event& e);
  void emit_window_event(window_event::kind kind);  // an event with no data
  void emit_navigation_completed(const navigation_completed& c);
  void handle_destroy();
  void send_back();
  double scale() const;
  struct position screen_position();  // the outer top-left corner, physical
  // Takes `pos` as the window's place: a place other than the last one is a move (window event).
  void follow_position(const struct position& pos);
  // A window a page opened: the size its request left open, once the engine says it is ready.
  void size_as_requested(WebKitWebView* view);
  // A window a page opened, once mapped: moved (and made smaller) into its monitor's work area.
  void keep_in_work_area();

  // Signal handlers.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  static gboolean on_load_failed_tls(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
  static gboolean on_user_input(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_ready_to_show(WebKitWebView*, gpointer);
  static void on_view_close(WebKitWebView*, gpointer);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer);
  static void on_scale_changed(GObject*, GParamSpec*, gpointer);
  static void on_destroy(GtkWidget*, gpointer);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);

  shell_app& app_;
  window_options options_;

  object_ptr<GtkWidget> window_;
  object_ptr<WebKitWebView> view_;
  object_ptr<WebKitUserContentManager> content_;
  icon_list default_icons_;                 // the default window icon in every size, smallest first
  std::vector<signal_connection> signals_;  // of the web view and the window, to this object
  bool destroyed_ = false;
  bool show_on_ready_ = false;  // a popup: shown when WebKit says it is ready
  bool keep_minimized_ = false;  // minimized before it was mapped: stays minimized once mapped
  // Opened by a page (the answer to a new-window request): its opener, and whether its request
  // could name a size.
  bool opened_by_page_ = false;
  std::weak_ptr<gtk_window> opened_by_;
  bool request_names_size_ = false;
  // The least size of the windows this window's pages open where their request names none: its own
  // minimum, or, for a window a page opened, its opener's.
  std::optional<extent> new_window_minimum_;

  // Navigation state of the top-level page.
  navigation_policy policy_;
  bool sent_back_ = false;  // the current load committed an address the main frame must not hold
  bool reloaded_after_crash_ = false;  // the page was loaded again after its web process ended, and
                                       // has not finished loading since
  std::optional<int> failed_status_;
  std::optional<std::string> error_page_for_;  // WebKit is about to show its error page for this address
  bool in_error_page_ = false;                 // the error page's own load is under way
  std::string load_address_;                   // the address of the current top-level load
  // WebKit showed an empty page in place of this address: a port it does not connect to.
  std::optional<std::string> refused_address_;
  // The current load failed before it committed: WebKit's address has gone back to the page before,
  // but the page the window is on is the one that could not be shown.
  std::optional<std::string> failed_address_;
  // The load that closes the window once it starts (ask_to_close): a blank page under an address
  // of its own, which no page can know.
  std::optional<std::string> close_load_;
  // The user asked to close the window and its page has neither let go, nor asked the user, nor
  // gone on to another page.
  bool close_unanswered_ = false;
  std::optional<struct size> last_size_;
  std::optional<struct position> last_position_;
  // Mapped once. Until then the window manager is framing and placing the window: its reports of
  // the place (the restored one among them) are no moves; only the place it ends at counts.
  bool placed_ = false;

  std::mutex listeners_m_;
  std::uint64_t next_listener_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void(const window_event&)>>> listeners_;
  std::vector<std::function<void(window&, const navigation_completed&)>> completed_handlers_;  // main thread
};

}  // namespace norvel::shell::gtk::detail
