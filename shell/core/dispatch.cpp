/*
 * Gates a command call from a page and hands it to the command hook. The call is rejected when it
 * has no window, or when it has no page or the page's origin is opaque. It is then checked against
 * the access table under `mutex_`, and the same mutex guards `add_capability` and `table`. The
 * JSON arguments are parsed next: small ones right away, larger ones on a spawned task that posts
 * the hook call back through the app. An empty hook, or one that returns false, turns the reply
 * into a "not found" rejection.
 */
#include "norvel/shell/dispatch.hpp"

#include <utility>

namespace norvel::shell {

namespace {

// True when arrays and objects nest deeper than `limit` anywhere in `text` (strings skipped).
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  // Counts open brackets outside strings only. A closer at depth zero is ignored, so the count
  // never wraps. Example: "[[1]]" with limit 1 reaches depth 2 at the second '[' and returns true
  // without reading the rest.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    // A backslash makes the next byte literal, so an escaped quote does not end the string and
    // brackets inside strings are never counted.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

void hand_over(app& a, const command_hook& hook, std::string command, window_ref window, nlohmann::json args,
               std::shared_ptr<responder> reply) {
  // `reply` is copied into the invoke rather than moved, so it is still there to reject the call
  // when nothing handles it.
  const bool handled = hook && hook(a, invoke{command, std::move(window), std::move(args), reply});
  if (!handled) reply->reject("command " + command + " not found");
}

}  // namespace

result<nlohmann::json> parse_invoke_args(std::string_view text) {
  if (text.size() > max_invoke_args_bytes) return fail(errc::invalid_argument, "the arguments are too large");
  // No arguments at all count as an empty object rather than invalid JSON.
  if (text.empty()) return nlohmann::json::object();
  // The depth scan runs before parsing, so deeply nested input never reaches the parser's
  // recursion.
  if (nests_deeper_than(text, max_invoke_args_depth)) return fail(errc::invalid_argument, "the arguments nest too deep");
  // With exceptions turned off, invalid text gives a discarded value instead of a throw.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return fail(errc::invalid_argument, "the arguments are not valid JSON");
  return value;
}

result<void> invoke_dispatcher::add_capability(const acl::capability& cap) {
  std::lock_guard lock(mutex_);
  return acl::add_capability(table_, cap);
}

acl::table invoke_dispatcher::table() const {
  std::lock_guard lock(mutex_);
  return table_;
}

void invoke_dispatcher::dispatch(app& a, const command_hook& hook, page_call call) {
  auto& reply = call.reply;
  if (!reply) return;
  if (!call.window) {
    reply->reject("command " + call.command + " called from a web view without a window");
    return;
  }
  if (!call.page || call.page->origin().is_opaque()) {
    reply->reject("command " + call.command + " not allowed: the calling page has an opaque origin");
    return;
  }
  acl::caller who;
  who.window_label = call.window->label();
  // Both labels are the window's, so a grant's window patterns and web view patterns are tested
  // against the same name.
  who.webview_label = who.window_label;
  who.page = &*call.page;
  // The call counts as local only when the page shares the origin of the app's pages URL; the
  // check then applies local rules instead of URL patterns.
  who.local = url::same_origin(call.page->origin(), a.pages_url().origin());
  {
    // The lock covers only the check; parsing and the hook run without it.
    std::lock_guard lock(mutex_);
    auto granted = acl::check(table_, call.command, who);
    if (!granted) {
      reply->reject(granted.error().message.empty() ? "command " + call.command + " not allowed"
                                                    : granted.error().message);
      return;
    }
  }
  // Oversized arguments are refused before the check's result is used for any parsing or copying.
  if (call.args.size() > max_invoke_args_bytes) {
    reply->reject("the arguments of " + call.command + " are too large");
    return;
  }
  if (call.args.size() <= inline_parse_bytes) {
    auto args = parse_invoke_args(call.args);
    if (!args) {
      reply->reject(args.error().message + " (command " + call.command + ")");
      return;
    }
    hand_over(a, hook, std::move(call.command), std::move(call.window), std::move(*args), std::move(reply));
    return;
  }
  // Large arguments are parsed off the main thread (on a copy of their own, the caller being
  // judged); the hook still runs there.
  a.tasks().spawn([&a, hook, command = std::move(call.command), window = std::move(call.window),
                   text = std::string(call.args), reply = std::move(call.reply)]() mutable {
    auto args = parse_invoke_args(text);
    if (!args) {
      reply->reject(args.error().message + " (command " + command + ")");
      return;
    }
    // `command` and `reply` are copied into the posted task rather than moved, so `reply` can
    // still reject when posting fails.
    auto posted = a.post([&a, hook, command, window = std::move(window), value = std::move(*args), reply]() mutable {
      hand_over(a, hook, std::move(command), std::move(window), std::move(value), std::move(reply));
    });
    if (!posted) reply->reject("the shell is shutting down");
  });
}

}  // namespace norvel::shell
