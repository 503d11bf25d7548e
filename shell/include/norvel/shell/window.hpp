// Windows, their one web view, and the options and hooks they are built with.
// Every operation of `window` may be called from any thread: on the main thread it runs at once;
// from another thread it is posted to the event loop and the caller waits for the answer. After
// the event loop has ended every operation fails at once with errc::loop_ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvel/shell/geometry.hpp"
#include "norvel/shell/result.hpp"
#include "norvel/url/url.hpp"

namespace norvel::shell {

class window;
using window_ref = std::shared_ptr<window>;

// A cookie as the web view would send it.
struct cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  bool secure = false;
  bool http_only = false;
};

struct page_load_event {
  enum class kind { started, finished };
  kind event = kind::started;
  url::url address;
};

// The end of a top-level navigation. `web_error_status` uses the WebView2 web error status
// numbering (0 unknown, 6 server unreachable, 7 timeout, 9 connection aborted, 10 connection
// reset, 12 cannot connect, 13 host name not resolved, 14 operation canceled, ...).
struct navigation_completed {
  bool is_success = false;
  int web_error_status = 0;
  int http_status_code = 0;  // 0 when the server gave no answer
};

namespace web_error {
inline constexpr int unknown = 0;
inline constexpr int certificate_common_name_incorrect = 1;
inline constexpr int certificate_expired = 2;
inline constexpr int client_certificate_contains_errors = 3;
inline constexpr int certificate_revoked = 4;
inline constexpr int certificate_is_invalid = 5;
inline constexpr int server_unreachable = 6;
inline constexpr int timeout = 7;
inline constexpr int error_http_invalid_server_response = 8;
inline constexpr int connection_aborted = 9;
inline constexpr int connection_reset = 10;
inline constexpr int disconnected = 11;
inline constexpr int cannot_connect = 12;
inline constexpr int host_name_not_resolved = 13;
inline constexpr int operation_canceled = 14;
inline constexpr int redirect_failed = 15;
inline constexpr int unexpected_error = 16;
}  // namespace web_error

enum class permission_kind { camera, microphone, geolocation, notifications, clipboard_read, media_key, other };
enum class permission_state { allow, deny, no_decision };

// Where a download's data is written until it is complete: its destination's name followed by
// ".part". Only a complete file ever carries the destination's own name, so whatever a crash
// leaves behind carries the partial one.
inline constexpr std::string_view partial_download_suffix = ".part";
[[nodiscard]] inline std::filesystem::path partial_download_path(const std::filesystem::path& destination) {
  std::filesystem::path partial = destination;
  partial += partial_download_suffix;
  return partial;
}

// A download: requested (the hook may replace `destination`) or finished.
// The web view writes only into a file made for the download under the partial name
// (partial_download_path): the one the hook reserved (`reserved`), else one the shell creates
// exclusively; when an entry exists under either name at the start, the download is cancelled
// and the entries are left as they are. Once complete, the file takes the destination's name,
// never replacing an entry that has come there meanwhile (it then keeps the partial name).
struct download_event {
  enum class kind { requested, finished };
  kind event = kind::requested;
  std::string address;
  std::filesystem::path destination;  // requested: where the web view would save it
  // requested: the hook created the partial file, empty, for this download, and found nothing at
  // `destination`
  bool reserved = false;
  bool success = false;                       // finished: completed
  std::optional<std::filesystem::path> path;  // finished and completed: the saved file
};

// The web context of an opener; a popup built with it shares the opener's session.
struct opener {
  std::shared_ptr<void> native;  // backend-specific; never touched by the application
};

struct new_window_features {
  std::optional<struct size> size;          // logical pixels
  std::optional<struct position> position;  // logical pixels
  struct opener opener;
};

struct new_window_response {
  enum class kind { deny, window };
  kind answer = kind::deny;
  window_ref created;
  static new_window_response deny() { return {}; }
  static new_window_response with(window_ref w) { return {kind::window, std::move(w)}; }
};

struct window_event {
  enum class kind { resized, moved, close_requested, focused, unfocused, destroyed, scale_factor_changed, theme_changed };
  kind event = kind::resized;
  struct size size;          // resized: new inner size (physical)
  struct position position;  // moved: new outer position (physical)
};

// The start address of a window's web view.
struct webview_url {
  enum class kind { external, local };
  kind type = kind::external;
  std::string value;  // external: an absolute URL; local: a path of the local pages origin ("splash.html")
  static webview_url external(const url::url& u) { return {kind::external, u.href()}; }
  static webview_url local(std::string path) { return {kind::local, std::move(path)}; }
};

using page_load_hook = std::function<void(window&, const page_load_event&)>;
using navigation_hook = std::function<bool(const url::url&)>;
using new_window_hook = std::function<new_window_response(const url::url&, const new_window_features&)>;
using download_hook = std::function<bool(window&, download_event&)>;
using permission_hook = std::function<permission_state(window&, permission_kind)>;

struct window_options {
  std::string label;
  webview_url url;
  std::string title;
  std::optional<struct size> inner_size;      // logical pixels
  std::optional<struct size> min_inner_size;  // logical pixels
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool decorations = true;
  bool transparent = false;                   // RGBA window
  // The page is composited on the GPU. A small static page draws sooner without: the compositor's
  // set-up (a GL context and its shaders) is then left to the windows that need it.
  bool gpu_compositing = true;
  bool center = false;
  std::optional<struct position> position;    // logical pixels
  std::optional<shell::theme> theme;
  std::optional<color> background_color;      // the window's
  std::optional<color> webview_background;    // the web view's (alpha 0: transparent)
  // Run in every document of the window's page, frames included, before page scripts. WebKit
  // gives a popup its opener's scripts; they stay out of it when the opener has a user agent of
  // its own (a popup keeps the engine's).
  std::vector<std::string> initialization_scripts;
  std::optional<std::string> user_agent;
  std::optional<struct opener> opener;        // build the web view in this opener's context (popups)
  // The keys a browser answers, for pages that draw no controls of their own: F5 and Ctrl+R reload
  // (Ctrl+F5 and Ctrl+Shift+R without the cache); Ctrl with plus, =, minus, 0 or the wheel zooms
  // in steps from 50 % to 300 % and back to 100 % (for the window's life, across its
  // navigations); Alt+Left and Alt+Right and the mouse's back and forward buttons move in the
  // history, under the window's navigation rule; Ctrl+P opens the print dialog of window.print().
  // A key the page cancels on keydown stays the page's; Ctrl with the wheel and the mouse's side
  // buttons are the window's alone. A popup that WebKit builds from this window's page gets the
  // page's answers through this window's scripts, so an opener of popups with browser keys has
  // them too.
  bool browser_keys = false;

  page_load_hook on_page_load;
  navigation_hook on_navigation;
  new_window_hook on_new_window;
  download_hook on_download;
  permission_hook on_permission_request;
};

class window : public std::enable_shared_from_this<window> {
 public:
  virtual ~window() = default;

  virtual const std::string& label() const = 0;

  [[nodiscard]] virtual result<void> minimize() = 0;
  [[nodiscard]] virtual result<void> unminimize() = 0;
  [[nodiscard]] virtual result<void> maximize() = 0;
  [[nodiscard]] virtual result<void> unmaximize() = 0;
  [[nodiscard]] virtual result<void> show() = 0;
  [[nodiscard]] virtual result<void> hide() = 0;
  [[nodiscard]] virtual result<void> focus() = 0;
  // Posts a close request: the window's close-request handling runs first (window event
  // close_requested), then the window closes. Always posted, even on the main thread.
  [[nodiscard]] virtual result<void> close() = 0;
  [[nodiscard]] virtual result<void> destroy() = 0;

  [[nodiscard]] virtual result<bool> is_maximized() = 0;
  [[nodiscard]] virtual result<bool> is_minimized() = 0;
  [[nodiscard]] virtual result<bool> is_visible() = 0;
  [[nodiscard]] virtual result<bool> is_decorated() = 0;
  [[nodiscard]] virtual result<bool> is_fullscreen() = 0;
  // The window is the active (foreground) window of the desktop.
  [[nodiscard]] virtual result<bool> is_foreground() = 0;

  [[nodiscard]] virtual result<struct size> inner_size() = 0;          // physical pixels
  [[nodiscard]] virtual result<struct position> outer_position() = 0;  // physical pixels
  [[nodiscard]] virtual result<void> set_position(struct position physical) = 0;
  [[nodiscard]] virtual result<void> set_size(struct size physical_inner) = 0;
  [[nodiscard]] virtual result<void> set_decorations(bool decorated) = 0;
  [[nodiscard]] virtual result<void> set_fullscreen(bool fullscreen) = 0;
  [[nodiscard]] virtual result<double> scale_factor() = 0;
  [[nodiscard]] virtual result<std::vector<monitor>> monitors() = 0;
  [[nodiscard]] virtual result<std::uint64_t> native_handle() = 0;  // the X11 window id

  // Taskbar badge: an image over the window icon; nullopt removes it.
  [[nodiscard]] virtual result<void> set_overlay_icon(std::optional<image> badge) = 0;
  // Asks for the user's attention until the window gains focus.
  [[nodiscard]] virtual result<void> request_user_attention() = 0;

  // Window events, delivered on the main thread. Returns a listener id.
  virtual std::uint64_t on_window_event(std::function<void(const window_event&)> listener) = 0;

  // Web view.
  [[nodiscard]] virtual result<void> navigate(const url::url& address) = 0;  // does not wait for the load
  [[nodiscard]] virtual result<void> eval(std::string script) = 0;           // does not wait for the script
  [[nodiscard]] virtual result<url::url> url() = 0;
  [[nodiscard]] virtual result<std::vector<cookie>> cookies(const url::url& address) = 0;
  // Called on the main thread at the end of every top-level navigation.
  [[nodiscard]] virtual result<void> on_navigation_completed(
      std::function<void(window&, const navigation_completed&)> handler) = 0;
};

}  // namespace norvel::shell
