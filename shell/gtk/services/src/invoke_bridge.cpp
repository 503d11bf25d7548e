// The invoke bridge: the page-side invoke function and the norvel-ipc scheme handler.
#include <libsoup/soup.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

#include "glib_handles.hpp"
#include "norvel/shell/gtk/services.hpp"

namespace norvel::shell::gtk::services {
namespace {

constexpr std::size_t max_body_bytes = 64u * 1024u * 1024u;
constexpr std::string_view endpoint_prefix = "norvel-ipc://localhost/";

std::string random_key() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      g_error("getrandom failed: the invoke key cannot be drawn");
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0xf]);
  }
  return hex;
}

bool same_key(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

std::string make_init_script(const std::string& key) {
  // Everything the function needs is captured before any page script runs, so a page that
  // replaces fetch, JSON or Response methods later neither sees the key nor changes the transport.
  std::string s = R"JS((() => {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__norvelShell")) return;
  const key = ")JS";
  s += key;
  s += R"JS(";
  const fetchFn = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const encode = encodeURIComponent;
  const ErrorType = Error;
  const TypeErrorType = TypeError;
  const call = Function.prototype.call;
  const textOf = call.bind(Response.prototype.text);
  const statusOf = call.bind(Object.getOwnPropertyDescriptor(Response.prototype, "status").get);
  const invoke = async (command, args) => {
    if (typeof command !== "string") throw new TypeErrorType("the command name must be a string");
    const body = stringify(args === undefined ? {} : args);
    if (typeof body !== "string") throw new TypeErrorType("the arguments of " + command + " are not JSON");
    const response = await fetchFn("norvel-ipc://localhost/" + encode(command), {
      method: "POST",
      headers: { "X-Norvel-Key": key, "Content-Type": "application/json" },
      body,
      referrerPolicy: "unsafe-url",
      credentials: "omit",
      cache: "no-store",
    });
    const text = await textOf(response);
    if (statusOf(response) !== 200) throw new ErrorType(text);
    return parse(text);
  };
  // The label of the window whose web view runs this document, asked once per document with a
  // synchronous request (scripts of one window must not run in another window's documents, and
  // WebKit gives a popup its opener's scripts).
  const Request = XMLHttpRequest;
  let label;
  const view = () => {
    if (label === undefined) {
      label = null;
      try {
        const x = new Request();
        x.open("POST", "norvel-ipc://localhost/%40view", false);
        x.setRequestHeader("X-Norvel-Key", key);
        x.send("{}");
        if (x.status === 200) label = parse(x.responseText);
      } catch (e) {}
    }
    return label;
  };
  Object.defineProperty(window, "__norvelShell", {
    value: Object.freeze({ invoke, view }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
)JS";
  return s;
}

// Answers one scheme request; main thread only.
void finish(WebKitURISchemeRequest* request, guint status, const char* content_type, const std::string& body,
            const std::string& origin, bool preflight = false) {
  detail::gbytes_ptr bytes(g_bytes_new(body.data(), body.size()));
  detail::gobject_ptr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  detail::gobject_ptr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!origin.empty()) {
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_replace(headers, "Vary", "Origin");
  }
  if (preflight) {
    soup_message_headers_replace(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_replace(headers, "Access-Control-Allow-Headers", "X-Norvel-Key, Content-Type");
    soup_message_headers_replace(headers, "Access-Control-Max-Age", "600");
  }
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_text(WebKitURISchemeRequest* request, guint status, const std::string& text, const std::string& origin) {
  finish(request, status, "text/plain; charset=utf-8", text, origin);
}

// Settles one request: from any thread, first settle wins; dropped unsettled → rejected.
class request_responder final : public shell::responder {
 public:
  request_responder(WebKitURISchemeRequest* request, std::string origin, std::string command)
      : request_(static_cast<WebKitURISchemeRequest*>(g_object_ref(request))),
        origin_(std::move(origin)),
        command_(std::move(command)) {}

  ~request_responder() override {
    settle(500, "text/plain; charset=utf-8", "command " + command_ + " was dropped without an answer");
  }

  void resolve(nlohmann::json value) override {
    settle(200, "application/json", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  void reject(std::string message) override { settle(500, "text/plain; charset=utf-8", std::move(message)); }

 private:
  void settle(guint status, const char* content_type, std::string body) {
    WebKitURISchemeRequest* request = nullptr;
    {
      std::lock_guard lock(mutex_);
      request = request_;
      request_ = nullptr;
    }
    if (!request) return;
    detail::post_to_main([request, status, content_type, body = std::move(body), origin = origin_] {
      finish(request, status, content_type, body, origin);
      g_object_unref(request);
    });
  }

  std::mutex mutex_;
  WebKitURISchemeRequest* request_;  // owned reference until settled; released on the main thread
  std::string origin_;
  std::string command_;
};

std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  detail::gobject_ptr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  std::string body;
  if (!stream) return body;
  std::array<char, 16384> buffer{};
  for (;;) {
    GError* raw = nullptr;
    gssize n = g_input_stream_read(stream.get(), buffer.data(), buffer.size(), nullptr, &raw);
    if (n < 0) {
      detail::gerror_ptr err(raw);
      return std::nullopt;
    }
    if (n == 0) break;
    body.append(buffer.data(), static_cast<std::size_t>(n));
    if (body.size() > max_body_bytes) return std::nullopt;
  }
  return body;
}

// The calling document: the Referer when it has the Origin's origin, else the Origin + "/".
std::optional<url::url> calling_page(const char* origin, const char* referer) {
  if (!origin || std::string_view(origin) == "null" || !*origin) return std::nullopt;
  auto from_origin = url::parse(std::string(origin) + "/");
  if (!from_origin) return std::nullopt;
  if (referer && *referer) {
    auto from_referer = url::parse(referer);
    if (from_referer && url::same_origin(from_referer->origin(), from_origin->origin())) return *from_referer;
  }
  return *from_origin;
}

}  // namespace

struct invoke_bridge::impl {
  std::string key;
  std::string script;
  std::mutex mutex;
  std::function<void(call)> on_call;  // empty once the bridge is gone

  void handle(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const std::string origin = origin_header ? origin_header : "";
    const std::string_view verb = method ? method : "GET";

    if (verb == "OPTIONS") {
      // CORS preflight of the invoke function's POST; it carries no key and runs nothing.
      finish(request, 204, "text/plain; charset=utf-8", "", origin, true);
      return;
    }
    const char* given_key = headers ? soup_message_headers_get_one(headers, invoke_bridge::key_header) : nullptr;
    if (verb != "POST" || !given_key || !same_key(given_key, key)) {
      finish_text(request, 403, "forbidden", origin);
      return;
    }
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (uri.substr(0, endpoint_prefix.size()) != endpoint_prefix) {
      finish_text(request, 400, "malformed command address", origin);
      return;
    }
    std::string encoded(uri.substr(endpoint_prefix.size()));
    if (auto cut = encoded.find_first_of("?#"); cut != std::string::npos) encoded.resize(cut);
    detail::gchar_ptr decoded(g_uri_unescape_string(encoded.c_str(), nullptr));
    if (!decoded || !g_utf8_validate(decoded.get(), -1, nullptr)) {
      finish_text(request, 400, "malformed command name", origin);
      return;
    }
    std::string command = decoded.get();

    auto body = read_body(request);
    if (!body) {
      finish_text(request, 400, "the arguments of " + command + " cannot be read", origin);
      return;
    }
    nlohmann::json args = nlohmann::json::parse(*body, nullptr, false);
    if (args.is_discarded()) {
      finish_text(request, 400, "the arguments of " + command + " are not valid JSON", origin);
      return;
    }

    std::function<void(call)> handler;
    {
      std::lock_guard lock(mutex);
      handler = on_call;
    }
    if (!handler) {
      finish_text(request, 503, "the shell is shutting down", origin);
      return;
    }
    const char* referer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    call c;
    c.view = webkit_uri_scheme_request_get_web_view(request);
    c.command = command;
    c.args = std::move(args);
    c.page = calling_page(origin_header, referer);
    c.reply = std::make_shared<request_responder>(request, origin, std::move(command));
    handler(std::move(c));
  }
};

invoke_bridge::invoke_bridge(std::shared_ptr<impl> p) : impl_(std::move(p)) {}

invoke_bridge::~invoke_bridge() {
  std::lock_guard lock(impl_->mutex);
  impl_->on_call = nullptr;
}

const std::string& invoke_bridge::init_script() const { return impl_->script; }

std::unique_ptr<invoke_bridge> invoke_bridge::create(WebKitWebContext* context, std::function<void(call)> on_call) {
  auto p = std::make_shared<impl>();
  p->key = random_key();
  p->script = make_init_script(p->key);
  p->on_call = std::move(on_call);

  // The context may outlive the bridge and keeps the handler's state alive until it goes.
  auto* hold = new std::shared_ptr<impl>(p);
  webkit_web_context_register_uri_scheme(
      context, scheme,
      [](WebKitURISchemeRequest* request, gpointer data) { (*static_cast<std::shared_ptr<impl>*>(data))->handle(request); },
      hold, [](gpointer data) { delete static_cast<std::shared_ptr<impl>*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  return std::unique_ptr<invoke_bridge>(new invoke_bridge(std::move(p)));
}

}  // namespace norvel::shell::gtk::services
