// The shell's web process extension: the page side of the invoke bridge.
//
// WebKit loads this module into every web process of the shell's web context. For every new
// document of every frame it defines, in the page's own script world and before any page script
// runs, `window.__norvelShell`: a frozen object with `invoke(command, args)` (a promise). A call
// reaches a native function of this module that knows its frame from the engine: it reads the
// frame's address and, in a script world of its own that page script cannot reach, the frame's
// origin ("null" for a sandboxed frame), and sends both with the command and the arguments' JSON
// text to the frame's web view as a user message. Nothing passes through an object that page
// script can observe, and no request of the page is made, so no page policy (CSP) governs it.
// Everything here runs on the web process's main thread.
#include <glib.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <memory>
#include <string>

#include "norvel/shell/gtk/handles.hpp"
#include "protocol.hpp"

namespace {

namespace protocol = norvel::shell::gtk::bridge_protocol;
using norvel::shell::gtk::bytes_ptr;
using norvel::shell::gtk::error_ptr;
using norvel::shell::gtk::object_ptr;

WebKitScriptWorld* shell_world = nullptr;  // the module's own world, for reading the origin

// Defines `window.__norvelShell` from the native post function; everything it uses is captured
// before any page script can replace it.
constexpr const char* install_script = R"JS((function (post) {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__norvelShell")) return;
  const PromiseType = Promise;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const ErrorType = Error;
  const TypeErrorType = TypeError;
  const invoke = (command, args) => new PromiseType((resolve, reject) => {
    if (typeof command !== "string") throw new TypeErrorType("the command name must be a string");
    const body = stringify(args === undefined ? {} : args);
    if (typeof body !== "string") throw new TypeErrorType("the arguments of " + command + " are not JSON");
    post(command, body, (text) => resolve(parse(text)), (message) => reject(new ErrorType(message)));
  });
  Object.defineProperty(window, "__norvelShell", {
    value: Object.freeze({ invoke }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
}))JS";

// The document a post function was made for: its page and frame (weak references) and, once
// read, its origin.
struct frame_site {
  GWeakRef page;
  GWeakRef frame;
  std::string origin;  // empty until the first call
};

void free_site(gpointer data) {
  auto* site = static_cast<frame_site*>(data);
  g_weak_ref_clear(&site->page);
  g_weak_ref_clear(&site->frame);
  delete site;
}

// The page's resolve and reject functions of one call, until the shell answers.
struct pending_call {
  object_ptr<JSCValue> resolve;
  object_ptr<JSCValue> reject;
};

void settle(JSCValue* fn, const char* text) {
  object_ptr<JSCValue> result(jsc_value_function_call(fn, G_TYPE_STRING, text, G_TYPE_NONE));
  jsc_context_clear_exception(jsc_value_get_context(fn));
}

// The text a message of the shell carries as "(s)"; empty when it carries anything else.
const char* text_of(WebKitUserMessage* message) {
  const char* text = "";
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) g_variant_get(params, "(&s)", &text);
  return text;
}

void on_reply(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<pending_call> call(static_cast<pending_call*>(data));
  GError* raw = nullptr;
  object_ptr<WebKitUserMessage> reply(webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), res, &raw));
  error_ptr error(raw);
  if (!reply) {
    settle(call->reject.get(), error ? error->message : "the shell did not answer");
    return;
  }
  const char* text = text_of(reply.get());
  const bool ok = std::strcmp(webkit_user_message_get_name(reply.get()), protocol::reply_ok) == 0;
  settle(ok ? call->resolve.get() : call->reject.get(), text);
}

// The frame's origin as the engine serialises it, read where page script cannot interfere.
std::string origin_of(WebKitFrame* frame) {
  object_ptr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, shell_world));
  if (!context) return "null";
  std::string origin = "null";
  if (object_ptr<JSCValue> value{jsc_context_evaluate(context.get(), "self.origin", -1)}) {
    if (jsc_value_is_string(value.get())) {
      norvel::shell::gtk::gchar_ptr text(jsc_value_to_string(value.get()));
      origin = text ? text.get() : "null";
    }
  }
  jsc_context_clear_exception(context.get());
  return origin;
}

// True when the calling function belongs to the document the frame shows now: a function kept
// from a document that has been replaced (by another frame of its origin) speaks for nobody.
bool current_document(WebKitFrame* frame) {
  JSCContext* calling = jsc_context_get_current();
  const object_ptr<JSCContext> shown(webkit_frame_get_js_context(frame));
  return calling && calling == shown.get();
}

// The UTF-8 bytes of a script string, all of them: a NUL inside it is part of it.
std::string bytes_of(JSCValue* text) {
  if (!jsc_value_is_string(text)) return {};
  const bytes_ptr bytes(jsc_value_to_string_as_bytes(text));
  gsize size = 0;
  const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
  return data ? std::string(data, size) : std::string();
}

void on_post(JSCValue* command_value, const char* args, JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* site = static_cast<frame_site*>(data);
  if (!jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) return;
  const object_ptr<WebKitWebPage> page(static_cast<WebKitWebPage*>(g_weak_ref_get(&site->page)));
  const object_ptr<WebKitFrame> frame(static_cast<WebKitFrame*>(g_weak_ref_get(&site->frame)));
  // The name travels whole, as bytes: cut at a NUL, "app_version\0" would name app_version.
  const std::string command = bytes_of(command_value);
  const std::size_t command_size = command.size();
  const std::size_t args_size = args ? std::strlen(args) : 0;
  if (!page || !frame) {
    settle(reject, "the page is gone");
  } else if (!current_document(frame.get())) {
    settle(reject, "the calling document is gone");
  } else if (command_size > protocol::max_command_bytes) {
    settle(reject, "the command name is too long");
  } else if (args_size > protocol::max_args_bytes) {
    settle(reject, (std::string("the arguments of ") + command + " are too large").c_str());
  } else {
    const char* uri = webkit_frame_get_uri(frame.get());
    // A document's origin never changes, and this function serves one document only.
    if (site->origin.empty()) site->origin = origin_of(frame.get());
    const std::string& origin = site->origin;
    GVariant* name = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, command.data(), command.size(), 1);
    GVariant* params = g_variant_new("(@ayssst)", name, args ? args : "", uri ? uri : "", origin.c_str(),
                                     static_cast<guint64>(webkit_frame_get_id(frame.get())));
    WebKitUserMessage* message = webkit_user_message_new(protocol::invoke_message, params);
    auto* call = new pending_call{norvel::shell::gtk::ref_object(resolve), norvel::shell::gtk::ref_object(reject)};
    webkit_web_page_send_message_to_view(page.get(), message, nullptr, on_reply, call);  // takes the floating message
  }
}

// Wraps the main frame's own `window.open` so that the shell hears of each call before the new
// window's request reaches it (one connection carries both, in order) and after it: a page that
// sends no Referer (its referrer policy, or "noreferrer") is still known as the top page. What it
// wraps and what it tells are captured before any page script runs; a frame of another origin
// cannot reach the top page's `open`.
constexpr const char* window_request_script = R"JS((function (mark) {
  "use strict";
  const open = window.open;
  if (typeof open !== "function") return;
  const apply = Reflect.apply;
  const wrapped = {
    open(...args) {
      mark(true);
      try { return apply(open, this, args); } finally { mark(false); }
    },
  }.open;
  Object.defineProperty(window, "open", { value: wrapped, writable: true, enumerable: true, configurable: true });
}))JS";

void on_window_request(gboolean inside, gpointer data) {
  const object_ptr<WebKitWebPage> page(static_cast<WebKitWebPage*>(g_weak_ref_get(static_cast<GWeakRef*>(data))));
  if (!page) return;
  GVariant* params = g_variant_new(protocol::window_request_signature, inside);
  webkit_web_page_send_message_to_view(page.get(), webkit_user_message_new(protocol::window_request_message, params),
                                       nullptr, nullptr, nullptr);  // takes the floating message
}

void free_page_ref(gpointer data) {
  auto* ref = static_cast<GWeakRef*>(data);
  g_weak_ref_clear(ref);
  delete ref;
}

void mark_window_requests(JSCContext* context, WebKitWebPage* page) {
  auto* ref = new GWeakRef;
  g_weak_ref_init(ref, page);
  object_ptr<JSCValue> mark(jsc_value_new_function(context, nullptr, G_CALLBACK(on_window_request), ref, free_page_ref,
                                                   G_TYPE_NONE, 1, G_TYPE_BOOLEAN));
  object_ptr<JSCValue> install(jsc_context_evaluate(context, window_request_script, -1));
  if (install && jsc_value_is_function(install.get())) {
    object_ptr<JSCValue> done(jsc_value_function_call(install.get(), JSC_TYPE_VALUE, mark.get(), G_TYPE_NONE));
  }
  jsc_context_clear_exception(context);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  object_ptr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
  if (!context) return;
  auto* site = new frame_site;
  g_weak_ref_init(&site->page, page);
  g_weak_ref_init(&site->frame, frame);
  object_ptr<JSCValue> post(jsc_value_new_function(context.get(), nullptr, G_CALLBACK(on_post), site, free_site,
                                                   G_TYPE_NONE, 4, JSC_TYPE_VALUE, G_TYPE_STRING, JSC_TYPE_VALUE,
                                                   JSC_TYPE_VALUE));
  object_ptr<JSCValue> install(jsc_context_evaluate(context.get(), install_script, -1));
  if (install && jsc_value_is_function(install.get())) {
    object_ptr<JSCValue> done(jsc_value_function_call(install.get(), JSC_TYPE_VALUE, post.get(), G_TYPE_NONE));
  }
  jsc_context_clear_exception(context.get());
  if (webkit_frame_is_main_frame(frame)) mark_window_requests(context.get(), page);
}

// The shell's scripts for a page: run in its main frame's current document, in the page's world.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), protocol::run_script_message) != 0) return FALSE;
  const char* script = text_of(message);
  if (!*script) return TRUE;
  // Newer engines deprecate the call, as they may run frames in other processes; this one runs
  // a page's main frame in the page's own process.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* main_frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  object_ptr<JSCContext> context(webkit_frame_get_js_context(main_frame));
  if (!context) return TRUE;
  object_ptr<JSCValue> result(jsc_context_evaluate(context.get(), script, -1));
  jsc_context_clear_exception(context.get());
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  shell_world = webkit_script_world_new_with_name("norvel-shell");
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
