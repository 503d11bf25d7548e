#include "navigation_policy.hpp"

#include <algorithm>
#include <string_view>

#include <libsoup/soup.h>

#include "norvel/url/url.hpp"

namespace norvel::shell::gtk::detail {

namespace {

// Navigation actions remembered for the main frame's later decision; a page starts far fewer
// between two top-level decisions.
constexpr std::size_t remembered_actions = 64;
constexpr std::string_view srcdoc = "about:srcdoc";

std::optional<url::origin> origin_of(std::string_view text) {
  auto parsed = url::parse(std::string(text));
  if (!parsed) return std::nullopt;
  return parsed->origin();
}

}  // namespace

void navigation_policy::expect_shell_load(std::string href) {
  shell_loads_.push_back(std::move(href));
  if (shell_loads_.size() > remembered_actions) shell_loads_.erase(shell_loads_.begin());
}

void navigation_policy::on_action(WebKitNavigationAction* action) {
  if (!hook_) return;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  action_record r;
  r.uri = uri ? uri : "";
  r.user_gesture = webkit_navigation_action_is_user_gesture(action);
  r.type = webkit_navigation_action_get_navigation_type(action);
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    if (const char* referer = soup_message_headers_get_one(headers, "Referer")) r.referer = referer;
  }
  // A redirect continues the navigation it belongs to.
  if (webkit_navigation_action_is_redirect(action) && !recent_.empty()) {
    const auto& before = recent_.back();
    r.user_gesture = r.user_gesture || before.user_gesture;
    r.by_shell = before.by_shell;
    if (!r.referer) r.referer = before.referer;
  }
  if (auto it = std::find(shell_loads_.begin(), shell_loads_.end(), r.uri); it != shell_loads_.end()) {
    r.by_shell = true;
    shell_loads_.erase(it);
  }
  recent_.push_back(std::move(r));
  if (recent_.size() > remembered_actions) recent_.pop_front();
}

void navigation_policy::on_main_started() {
  asked_ = false;
  refused_ = false;
}

bool navigation_policy::on_main_committed(const char* uri) {
  const std::string_view text = uri ? uri : "";
  if (hook_ && text == srcdoc) {
    refused_ = true;
    return true;
  }
  committed_ = std::string(text);
  return false;
}

bool navigation_policy::frame_driven(const std::string& uri) const {
  if (!committed_) return false;  // the window's first page
  auto record = std::find_if(recent_.rbegin(), recent_.rend(), [&](const action_record& r) { return r.uri == uri; });
  if (record == recent_.rend()) return false;
  if (record->user_gesture || record->by_shell) return false;
  if (record->type == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD || record->type == WEBKIT_NAVIGATION_TYPE_RELOAD ||
      record->type == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED) {
    return false;
  }
  // A top page of opaque origin (a popup's first about:blank) has an origin of its opener's that
  // the shell does not know: its opener may send it on its way.
  auto top = origin_of(*committed_);
  if (!top || top->is_opaque()) return false;
  auto starter = record->referer ? origin_of(*record->referer) : origin_of(uri);
  return !starter || !url::same_origin(*starter, *top);
}

bool navigation_policy::ask(const std::string& uri) {
  asked_ = true;
  if (frame_driven(uri)) return false;
  auto address = url::parse(uri);
  return address && hook_(*address);
}

bool navigation_policy::refuses_main_response(WebKitResponsePolicyDecision* decision) {
  if (!hook_) return false;
  const char* request_uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  const char* response_uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(decision));
  const std::string requested = request_uri ? request_uri : "";
  std::string answered = response_uri ? response_uri : requested;
  asked_ = true;
  if (frame_driven(requested) || (answered != requested && frame_driven(answered))) {
    refused_ = true;
    return true;
  }
  auto address = url::parse(answered);
  if (!address || !hook_(*address)) {
    refused_ = true;
    return true;
  }
  return false;
}

bool navigation_policy::refuses_failed_load(const char* failing_uri, const GError* error) {
  if (refused_) return true;
  if (!hook_ || asked_ || !failing_uri) return false;
  // Loads stopped on purpose (by the shell, a download, a newer navigation) ask nothing.
  const bool stopped =
      error && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                (error->domain == WEBKIT_POLICY_ERROR && error->code != WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI));
  if (stopped) return false;
  if (!ask(failing_uri)) refused_ = true;
  // An address WebKit cannot show is never shown, whatever the hook said.
  if (error && g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI)) refused_ = true;
  return refused_;
}

}  // namespace norvel::shell::gtk::detail
