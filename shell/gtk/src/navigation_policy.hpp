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
// `about:srcdoc` is a frame's address only: a main frame that committed it is sent back.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "norvel/shell/window.hpp"

namespace norvel::shell::gtk::detail {

class navigation_policy {
 public:
  explicit navigation_policy(navigation_hook hook) : hook_(std::move(hook)) {}

  // The shell itself is about to load `href` in the main frame.
  void expect_shell_load(std::string href);

  // A navigation action of any frame: remembers who started it. Always goes ahead.
  void on_action(WebKitNavigationAction* action);

  // A new top-level load started / committed `uri`. True from on_main_committed: the main frame
  // holds an address it must not have (about:srcdoc); the caller sends it back.
  void on_main_started();
  [[nodiscard]] bool on_main_committed(const char* uri);

  // The response of the main frame's main resource; true: refused (ignore the response).
  [[nodiscard]] bool refuses_main_response(WebKitResponsePolicyDecision* decision);

  // The main frame's load failed before any response; true: the load counts as refused
  // (canceled, no error page).
  [[nodiscard]] bool refuses_failed_load(const char* failing_uri, const GError* error);

  // The last committed top-level page (never about:srcdoc), if any.
  const std::optional<std::string>& committed() const { return committed_; }

  bool refused() const { return refused_; }

 private:
  struct action_record {
    std::string uri;
    bool user_gesture = false;
    bool by_shell = false;
    WebKitNavigationType type = WEBKIT_NAVIGATION_TYPE_OTHER;
    std::optional<std::string> referer;
  };
  // True when the top-level navigation to `uri` was started by a document of another origin
  // than the top page's without a user gesture.
  bool frame_driven(const std::string& uri) const;
  bool ask(const std::string& uri);

  navigation_hook hook_;
  std::deque<action_record> recent_;  // the latest navigation actions, newest last
  std::vector<std::string> shell_loads_;
  std::optional<std::string> committed_;
  bool asked_ = false;    // the hook was asked about the current top-level load
  bool refused_ = false;  // the current top-level load was refused
};

}  // namespace norvel::shell::gtk::detail
