// The navigation rule of one window as WebKitGTK lets the shell apply it: which navigations reach
// the application's navigation hook, and which are refused before it is asked. Main thread only.
//
// WebKitGTK asks `decide-policy` about a navigation action for the main frame and for every frame
// alike and tells neither them apart nor the frame that started it. The main frame becomes known
// later: at the response of the main frame's main resource, or, for an address WebKit cannot
// show (mailto:, tel:, other schemes, about: pages), when the main frame's load fails with
// "cannot show URI". So every navigation action goes ahead, and the hook is asked once per
// top-level navigation at the first of those two points; a frame's navigation never reaches it.
// Consequence: a refused top-level http(s) load has sent its request before it is refused.
//
// Before the hook, a top-level navigation that a document of another origin started without a
// user gesture is refused (a cross-origin frame setting `top.location`): the action's Referer
// header names the starting document's origin (a document may send none; then a navigation to
// another origin than the top page's counts as foreign), the action tells whether a user
// gesture started it, and loads, reloads and history moves of the shell itself are exempt.
// `about:srcdoc` is a frame's address only: a main frame that committed it is sent back. Other
// about: documents never reach a response either: the hook is asked when the main frame commits
// one other than the exact "about:blank", and a refused one is sent back.
//
// A redirect of the main frame to an address WebKit will not follow (about:, data:) commits an
// error document of WebKit's own under the redirecting address, then fails "blocked"; the hook is
// asked about the redirect's target, and a refused one sends the window back to the page before,
// with no error page and no failure of its own (so no offline page).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "norvel/shell/window.hpp"
#include "norvel/url/url.hpp"

namespace norvel::shell::gtk::detail {

// True when the main frame's response is to become a download instead of the window's page: a
// file the engine cannot show, and, in a window without a frame of its own (whose page draws the
// window buttons), a successful response the engine would show in a viewer of its own rather than
// as a web page (a PDF, an image, plain text): the page before stays, running.
[[nodiscard]] bool downloads_response(WebKitResponsePolicyDecision* decision, bool frameless);

// The Referer header of `request`: the address of the document that started it, when it sent one.
[[nodiscard]] std::optional<std::string> referer_of(WebKitURIRequest* request);

class navigation_policy {
 public:
  explicit navigation_policy(navigation_hook hook) : hook_(std::move(hook)) {}

  // The shell itself is about to load `href` in the main frame.
  void expect_shell_load(std::string href);

  // A navigation action of any frame: remembers who started it. Always goes ahead.
  void on_action(WebKitNavigationAction* action);

  // A new top-level load started / committed `uri`. True from on_main_committed: the main frame
  // holds an address it must not have (about:srcdoc, a refused about: page); the caller sends it
  // back.
  void on_main_started();
  [[nodiscard]] bool on_main_committed(const char* uri);

  // The response of the main frame's main resource; true: refused (ignore the response).
  [[nodiscard]] bool refuses_main_response(WebKitResponsePolicyDecision* decision);

  // A request for a new window (window.open, a link or a form with a target; WebKit also turns a
  // frame's `_top` target into one when the frame may not navigate the top page): true when it is
  // refused before the hook is asked. The top page's own requests go on; a document of another
  // origin gets a window only for a user gesture, and one window per input the display
  // delivered, so that a frame can neither open sites nor flood the desktop with windows on its
  // own. The starter is the one the Referer names, or the top page while it is inside its own
  // window.open (`on_top_window_request`); a request that names none counts as another origin's.
  [[nodiscard]] bool refuses_new_window(WebKitNavigationAction* action);

  // The top page's document entered (true) or left (false) its window.open: the web process
  // extension says so around the call, and the requests between are the top page's own, whatever
  // Referer they carry (a page may send none).
  void on_top_window_request(bool inside) { top_window_request_ = inside; }

  // A download of `uri` is about to be saved (`referer`: its request's): true when a document of
  // another origin than the top page's started it without a user gesture.
  [[nodiscard]] bool refuses_download(const std::string& uri, const std::optional<std::string>& referer) const;

  // The display delivered an input event (a button or a key pressed) to the window's web view.
  void on_user_input() { ++input_serial_; }

  // The main frame's load failed before any response; true: the load counts as refused
  // (canceled, no error page).
  [[nodiscard]] bool refuses_failed_load(const char* failing_uri, const GError* error);

  // The current load committed before it was refused (WebKit's error document for a refused
  // redirect): that commit is forgotten, and the page before is the good one again. True when
  // there was such a commit; the caller then sends the window back.
  [[nodiscard]] bool forget_refused_commit();

  // The last committed top-level page (never about:srcdoc), if any.
  const std::optional<std::string>& committed() const { return committed_; }

  bool refused() const { return refused_; }

  // The origin of the page the main frame shows, when it has one of its own.
  std::optional<url::origin> top_origin() const;

 private:
  struct action_record {
    std::string uri;
    bool user_gesture = false;
    bool by_shell = false;
    WebKitNavigationType type = WEBKIT_NAVIGATION_TYPE_OTHER;
    std::optional<std::string> referer;
  };
  // Who started a request, as far as its Referer tells: the top page's origin, another one, or
  // none known (a document that sends no Referer, or no top page yet of an origin of its own).
  enum class starter { top, foreign, unknown };
  starter starter_of(const std::optional<std::string>& referer) const;
  // The latest navigation action to `uri`, when one is remembered.
  const action_record* latest_action(const std::string& uri) const;
  // True when `uri` lies on the top page's origin.
  bool on_top_origin(const std::string& uri) const;
  // True when the top-level navigation to `uri` was started by a document of another origin
  // than the top page's without a user gesture.
  bool frame_driven(const std::string& uri) const;
  bool ask(const std::string& uri);

  navigation_hook hook_;
  std::deque<action_record> recent_;  // the latest navigation actions, newest last
  std::vector<std::string> shell_loads_;
  std::optional<std::string> committed_;
  std::optional<std::string> before_;  // the committed page before the current load's commit
  bool committed_in_load_ = false;     // the current top-level load has committed
  bool top_window_request_ = false;  // see on_top_window_request
  std::uint64_t input_serial_ = 0;  // counts the input events the display delivered
  // The input that a window for another origin's document was last granted for.
  std::optional<std::uint64_t> foreign_window_input_;
  bool asked_ = false;    // the hook was asked about the current top-level load
  bool refused_ = false;  // the current top-level load was refused
};

}  // namespace norvel::shell::gtk::detail
