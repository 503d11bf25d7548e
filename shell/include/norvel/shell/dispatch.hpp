// The invoke dispatch that every shell backend shares: one command call from a page is judged by
// its caller first (calling window, the calling frame's page and origin, the capabilities), and
// only then are its arguments bounded, parsed and handed to the application's command hook.
// `invoke_dispatcher::dispatch` is called on the main thread; the rest is pure and any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "norvel/shell/acl.hpp"
#include "norvel/shell/app.hpp"
#include "norvel/shell/result.hpp"
#include "norvel/url/url.hpp"

namespace norvel::shell {

// Arguments above this size are refused unread; the application's commands need a few hundred
// bytes.
inline constexpr std::size_t max_invoke_args_bytes = std::size_t{1} << 20;
// Arrays and objects nested deeper than this are refused before parsing.
inline constexpr std::size_t max_invoke_args_depth = 64;
// Arguments up to this size are parsed on the main thread; larger ones on the task runtime.
inline constexpr std::size_t inline_parse_bytes = 16 * 1024;

// One command call as the transport delivers it, before any check.
struct page_call {
  window_ref window;             // the calling window; null when the web view belongs to none
  std::optional<url::url> page;  // the calling frame's page; nullopt when its origin is opaque
  std::string command;
  // The arguments as JSON text, exactly as sent (empty: none). Only a view: the transport's own
  // copy, valid while dispatch() runs; it is copied only for a caller that has been judged.
  std::string_view args;
  std::shared_ptr<responder> reply;
};

// Parses the arguments of a call: at most max_invoke_args_bytes, nested at most
// max_invoke_args_depth deep, one JSON value (empty text: an empty object).
[[nodiscard]] result<nlohmann::json> parse_invoke_args(std::string_view text);

// The access-control table behind its lock, and the dispatch of calls through it.
class invoke_dispatcher {
 public:
  explicit invoke_dispatcher(acl::table table) : table_(std::move(table)) {}

  [[nodiscard]] result<void> add_capability(const acl::capability& cap);
  // A copy of the table as it stands.
  acl::table table() const;

  // Main thread. Refuses (rejecting the call, never reaching `hook`): a caller without a window,
  // a page of opaque origin, a call no capability of the calling window and page grants;
  // then arguments too large, too deep or not JSON. Otherwise hands the call to `hook` on the
  // main thread (at once for small arguments; after parsing on the task runtime for larger
  // ones); a call the hook does not handle is rejected "command <name> not found".
  void dispatch(app& a, const command_hook& hook, page_call call);

 private:
  mutable std::mutex mutex_;
  acl::table table_;
};

}  // namespace norvel::shell
