#include "navigation_policy.hpp"

#include <algorithm>
#include <string_view>

#include <libsoup/soup.h>

#include "gtk_window.hpp"
#include "norvel/url/url.hpp"
#include "shell_app.hpp"
#include "protocol.hpp"
#include "web_errors.hpp"

namespace norvel::shell::gtk::detail {

namespace {

// Navigation actions remembered for the main frame's later decision; a page starts far fewer
// between two top-level decisions.
constexpr std::size_t remembered_actions = 64;
constexpr std::string_view srcdoc = "about:srcdoc";
constexpr std::string_view blank = "about:blank";
constexpr std::string_view about_scheme = "about:";

std::optional<url::origin> origin_of(std::string_view text) {
  auto parsed = url::parse(std::string(text));
  if (!parsed) return std::nullopt;
  return parsed->origin();
}

// Responses the shell shows as a page in a window without a frame of its own; anything else the
// engine would show there in a viewer of its own (a PDF, an image, plain text), without the
// page's window buttons.
constexpr std::string_view web_page_types[] = {"text/html", "application/xhtml+xml"};
constexpr unsigned first_success_status = 200;
constexpr unsigned last_success_status = 299;

bool is_web_page(std::string_view mime) {
  return std::find(std::begin(web_page_types), std::end(web_page_types), mime) != std::end(web_page_types);
}

// A top-level load of an http(s) address that committed an empty page of WebKit's own, without
// a main resource: WebKit refused to connect (a port it never connects to).
bool refused_connection(WebKitWebView* view, const char* committed, std::string_view started) {
  if (!committed || std::string_view(committed) != blank) return false;
  if (!started.starts_with("http:") && !started.starts_with("https:")) return false;
  return webkit_web_view_get_main_resource(view) == nullptr;
}

}  // namespace

std::optional<std::string> referer_of(WebKitURIRequest* request) {
  SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
  const char* value = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  if (!value) return std::nullopt;
  return std::string(value);
}

bool downloads_response(WebKitResponsePolicyDecision* decision, bool frameless) {
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  const unsigned status = webkit_uri_response_get_status_code(response);
  // "No content" leaves the page as it is.
  if (status == SOUP_STATUS_NO_CONTENT || status == SOUP_STATUS_RESET_CONTENT) return false;
  // A file the engine cannot show downloads, as in a browser (WebKit's default ignores it).
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  if (!frameless || status < first_success_status || status > last_success_status) return false;
  const char* mime = webkit_uri_response_get_mime_type(response);
  return !is_web_page(mime ? mime : "");
}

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
  r.referer = referer_of(request);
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
  // A page that went before its window.open ended (its process ended with it) said no more.
  top_window_request_ = false;
  asked_ = false;
  refused_ = false;
  committed_in_load_ = false;
}

bool navigation_policy::on_main_committed(const char* uri) {
  const std::string_view text = uri ? uri : "";
  if (hook_ && text == srcdoc) {
    refused_ = true;
    return true;
  }
  // An about: document reaches neither a response nor a failure: it is judged now.
  if (hook_ && !asked_ && text.starts_with(about_scheme) && text != blank && !ask(std::string(text))) {
    refused_ = true;
    return true;
  }
  before_ = committed_;
  committed_ = std::string(text);
  committed_in_load_ = true;
  return false;
}

bool navigation_policy::forget_refused_commit() {
  if (!committed_in_load_) return false;
  committed_in_load_ = false;
  committed_ = before_;
  return true;
}

std::optional<url::origin> navigation_policy::top_origin() const {
  if (!committed_) return std::nullopt;
  auto top = origin_of(*committed_);
  if (!top || top->is_opaque()) return std::nullopt;
  return top;
}

navigation_policy::starter navigation_policy::starter_of(const std::optional<std::string>& referer) const {
  const auto top = top_origin();
  if (!top || !referer) return starter::unknown;
  const auto from = origin_of(*referer);
  if (!from || from->is_opaque()) return starter::unknown;
  return url::same_origin(*from, *top) ? starter::top : starter::foreign;
}

bool navigation_policy::on_top_origin(const std::string& uri) const {
  const auto top = top_origin();
  const auto target = origin_of(uri);
  return top && target && !target->is_opaque() && url::same_origin(*target, *top);
}

bool navigation_policy::refuses_new_window(WebKitNavigationAction* action) {
  // A window without the rule, or whose page has no origin of its own yet (a popup's first
  // about:blank, which its opener fills), lets every request through to the hook.
  if (!hook_ || !top_origin() || top_window_request_) return false;
  if (starter_of(referer_of(webkit_navigation_action_get_request(action))) == starter::top) return false;
  // Another document's: only for a gesture (a script's click() is none), and one window per
  // input the display delivered.
  if (!webkit_navigation_action_is_user_gesture(action) || foreign_window_input_ == input_serial_) return true;
  foreign_window_input_ = input_serial_;
  return false;
}

bool navigation_policy::refuses_download(const std::string& uri, const std::optional<std::string>& referer) const {
  if (!hook_ || !top_origin()) return false;
  // The navigation that led to it, when one did (a link, a frame, the main frame's response).
  const action_record* record = latest_action(uri);
  if (record && (record->by_shell || record->user_gesture)) return false;
  const starter who = starter_of(record && record->referer ? record->referer : referer);
  if (who == starter::top) return false;
  return !(who == starter::unknown && on_top_origin(uri));
}

const navigation_policy::action_record* navigation_policy::latest_action(const std::string& uri) const {
  auto record = std::find_if(recent_.rbegin(), recent_.rend(), [&](const action_record& r) { return r.uri == uri; });
  return record == recent_.rend() ? nullptr : &*record;
}

bool navigation_policy::frame_driven(const std::string& uri) const {
  const action_record* record = latest_action(uri);
  if (!record || record->user_gesture || record->by_shell) return false;
  if (record->type == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD || record->type == WEBKIT_NAVIGATION_TYPE_RELOAD ||
      record->type == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED) {
    return false;
  }
  // Nothing to judge by without a top page of an origin of its own: the window's first page, or a
  // popup's first about:blank, whose origin is its opener's (unknown here; the opener may send it
  // on its way).
  const auto top = top_origin();
  if (!top) return false;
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
  // Loads stopped on purpose (by the shell, a download, a newer navigation) ask nothing. A load
  // WebKit blocked (a redirect to an address it does not follow, a restricted port) is asked
  // about the address it was blocked at.
  const bool blocked =
      error && g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT);
  const bool stopped = error && !blocked &&
                       (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                        (error->domain == WEBKIT_POLICY_ERROR && error->code != WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI));
  if (stopped) return false;
  if (!ask(failing_uri)) refused_ = true;
  // An address WebKit cannot show is never shown, whatever the hook said.
  if (error && g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI)) refused_ = true;
  return refused_;
}

// ---- the window's navigation signals -------------------------------------------------------
// The policy above applied to one window's web view: its decisions, its loads and their end as
// the navigation-completed watch sees it.

gboolean gtk_window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* self = static_cast<gtk_window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // Any frame: decided once the main frame is known (navigation_policy.hpp).
    self->policy_.on_action(
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) return FALSE;
    if (self->policy_.refuses_main_response(rd)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (downloads_response(rd, !self->options_.decorations)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    return FALSE;  // WebKit's default: show it, or download an attachment
  }
  return FALSE;  // new-window actions go on to the `create` signal
}

void gtk_window::send_back() {
  // The page that was shown before: from the history when it is the entry before, else loaded
  // again.
  auto weak = weak_from_this();
  (void)app_.loop().post([weak] {
    auto self = std::static_pointer_cast<gtk_window>(weak.lock());
    if (!self || self->destroyed_ || !self->view_) return;
    const auto& good = self->policy_.committed();
    WebKitBackForwardListItem* back =
        webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(self->view_.get()));
    if (good && back && *good == webkit_back_forward_list_item_get_uri(back)) {
      webkit_web_view_go_back(self->view_.get());
      return;
    }
    const std::string address = good ? *good : std::string("about:blank");
    self->policy_.expect_shell_load(address);
    webkit_web_view_load_uri(self->view_.get(), address.c_str());
  });
}

void gtk_window::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<gtk_window*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if ((event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) && self->close_load_ && uri &&
      *self->close_load_ == uri) {
    // The page the user closes has let go (gtk_window::ask_to_close): the window closes, its page
    // still showing. (A window that had no page yet names the load only once it commits.)
    self->request_close();
    return;
  }
  // A page that goes on to another one has answered a request to close too.
  if (event == WEBKIT_LOAD_COMMITTED) self->close_unanswered_ = false;
  if (event == WEBKIT_LOAD_STARTED) {
    // WebKit's error page for a failed load is a load of its own: neither a page load nor a
    // navigation of the application's.
    self->in_error_page_ = self->error_page_for_ && *self->error_page_for_ == (uri ? uri : "");
    self->error_page_for_.reset();
    self->policy_.on_main_started();
    self->failed_status_.reset();
    self->refused_address_.reset();
    self->failed_address_.reset();
    self->sent_back_ = false;
  }
  if (event == WEBKIT_LOAD_COMMITTED && !self->in_error_page_ && refused_connection(view, uri, self->load_address_)) {
    // WebKit does not connect to some ports (http://127.0.0.1:1/, for one): it reports no
    // failure and commits an empty page in place of the address. That load could not connect.
    self->refused_address_ = self->load_address_;
    self->failed_status_ = web_error::cannot_connect;
  }
  if (event == WEBKIT_LOAD_COMMITTED && !self->in_error_page_ && self->policy_.on_main_committed(uri)) {
    // A main frame must not hold this address: the page is sent back once this load has ended,
    // and this load counts as canceled and as no page load.
    self->sent_back_ = true;
    self->failed_status_ = web_error::operation_canceled;
  }
  if (self->sent_back_) {
    if (event == WEBKIT_LOAD_FINISHED && !self->destroyed_) {
      // Not before: a page that went into the back-forward cache for this load and is taken out
      // of it before the load has finished is not always woken again (measured).
      self->sent_back_ = false;
      self->send_back();
      self->emit_navigation_completed(navigation_completed{false, web_error::operation_canceled, 0});
    }
    return;
  }
  if (self->in_error_page_) {
    if (event == WEBKIT_LOAD_FINISHED) self->in_error_page_ = false;
    return;
  }
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  // A load that failed before it committed has no address of its own any more: it keeps the one
  // it started with.
  if (self->refused_address_) {
    self->load_address_ = *self->refused_address_;
  } else if (uri && *uri) {
    self->load_address_ = uri;
  }
  auto address = url::parse(self->load_address_.empty() ? "about:blank" : self->load_address_);
  if (self->options_.on_page_load && address) {
    page_load_event e;
    e.event = event == WEBKIT_LOAD_STARTED ? page_load_event::kind::started : page_load_event::kind::finished;
    e.address = *address;
    self->options_.on_page_load(*self, e);
  }
  if (event != WEBKIT_LOAD_FINISHED || self->destroyed_) return;
  navigation_completed c;
  if (WebKitWebResource* main = webkit_web_view_get_main_resource(view)) {
    if (WebKitURIResponse* r = webkit_web_resource_get_response(main))
      c.http_status_code = int(webkit_uri_response_get_status_code(r));
  }
  if (!self->failed_status_) self->reloaded_after_crash_ = false;
  if (self->failed_status_) {
    c.is_success = false;
    c.web_error_status = *self->failed_status_;
    if (c.web_error_status == web_error::operation_canceled) c.http_status_code = 0;
  } else if (c.http_status_code >= 400) {
    c.is_success = false;
    c.web_error_status = web_error::unknown;
  } else {
    c.is_success = true;
  }
  self->failed_status_.reset();
  self->emit_navigation_completed(c);
}

gboolean gtk_window::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  auto* self = static_cast<gtk_window*>(data);
  if (self->in_error_page_) return FALSE;
  // A top-level load that failed before any response (an unreachable host, an address WebKit
  // cannot show) never reached the hook at its response: it is asked now.
  const bool refused = self->policy_.refuses_failed_load(failing_uri, error);
  if (refused) {
    // Refused: canceled, and no error page. A document WebKit committed for it (its error
    // document for a blocked redirect) gives way to the page before.
    self->failed_status_ = web_error::operation_canceled;
    if (self->policy_.forget_refused_commit()) self->sent_back_ = true;  // sent back once it has ended
    return TRUE;
  }
  if (!self->failed_status_) {
    self->failed_status_ = error ? web_error_status(g_quark_to_string(error->domain), error->code) : web_error::unknown;
  }
  // WebKit shows its error page, except for loads stopped on purpose.
  const bool on_purpose = error && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                                    g_error_matches(error, WEBKIT_POLICY_ERROR,
                                                    WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                                    g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD));
  if (!on_purpose && failing_uri) {
    self->error_page_for_ = std::string(failing_uri);
    self->failed_address_ = std::string(failing_uri);
  }
  return FALSE;
}

gboolean gtk_window::on_user_input(GtkWidget*, GdkEvent* event, gpointer data) {
  // Only presses and touches that begin count: one click or key stroke is one input.
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type == GDK_BUTTON_PRESS || type == GDK_KEY_PRESS || type == GDK_TOUCH_BEGIN)
    static_cast<gtk_window*>(data)->policy_.on_user_input();
  return FALSE;  // the web view handles it as ever
}

gboolean gtk_window::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  if (std::string_view(webkit_user_message_get_name(message)) != bridge_protocol::window_request_message) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(bridge_protocol::window_request_signature))) {
    gboolean inside = FALSE;
    g_variant_get(params, bridge_protocol::window_request_signature, &inside);
    static_cast<gtk_window*>(data)->policy_.on_top_window_request(inside);
  }
  return TRUE;
}

void gtk_window::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<gtk_window*>(data);
  self->policy_.on_top_window_request(false);  // nothing of the ended process speaks any more
  // A web process ends under a page when it crashes (WebKit's own does when the main frame is
  // redirected to a file: address) or runs out of memory; the window would keep the last picture
  // of its page, with nothing running behind it. The last page it committed is loaded again, once
  // until a load finishes, so that a page that ends its process at every load does not loop.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || self->destroyed_ || !self->view_) return;
  // A page the user closes can no longer answer: the close goes on.
  if (self->close_unanswered_) {
    self->request_close();
    return;
  }
  if (self->reloaded_after_crash_) return;
  self->reloaded_after_crash_ = true;
  const auto& good = self->policy_.committed();
  const std::string address = good ? *good : self->load_address_;
  if (address.empty()) return;
  self->policy_.expect_shell_load(address);
  webkit_web_view_load_uri(self->view_.get(), address.c_str());
}

gboolean gtk_window::on_load_failed_tls(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags errors,
                                        gpointer data) {
  auto* self = static_cast<gtk_window*>(data);
  self->failed_status_ = tls_error_status(unsigned(errors));
  return FALSE;
}

}  // namespace norvel::shell::gtk::detail
