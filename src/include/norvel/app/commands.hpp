// The commands pages may call through the bridge, in one table: their names, handlers, the
// capabilities that grant them and the bridge script's methods that send them. The dispatcher, the
// permission manifest, the two capabilities and the script are derived from it. The table and
// the lookups: any thread; the handlers: main thread.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "norvel/app/unread.hpp"
#include "norvel/shell/app.hpp"

namespace norvel {

// Which capabilities grant a command: the window buttons are granted to the dashboard and to the
// local pages (which draw them too), the rest to the dashboard only.
enum class command_grant { dashboard_and_pages, dashboard_only };

// What the page method gives back: the call's promise, or nothing (every failure swallowed).
enum class page_reply { answers, fire_and_forget };

// The `window.norvelDesktop` method that sends a command.
struct page_method {
  std::string_view name;
  // The method's parameters, handed on as one object ("count, href" sends `{ count, href }`);
  // empty: the method takes none and sends no arguments.
  std::string_view params;
  page_reply reply = page_reply::answers;
  // The change listener method that follows it in `window.norvelDesktop`, as script text; empty:
  // none.
  std::string_view listener;
};

// Settles `call.reply` (never null); `call.window` is set when the command needs a window.
using command_handler = void (*)(shell::app& app, shell::invoke& call);

struct command {
  std::string_view name;
  command_grant grant = command_grant::dashboard_only;
  bool needs_window = false;  // refused when the calling web view belongs to no window
  command_handler handle = nullptr;
  page_method page;
};

// The nine commands, in the order of the bridge script's methods.
[[nodiscard]] std::span<const command> commands();

// The command named exactly `name` (byte for byte), or null.
[[nodiscard]] const command* find_command(std::string_view name);

// The identifier of a command's permission: `kind` ("allow" or "deny"), a hyphen, then the
// command with hyphens for underscores ("allow-set-unread").
[[nodiscard]] std::string permission_identifier(std::string_view kind, std::string_view command);

// Checks the arguments of set_unread: count an unsigned 32-bit integer, href a string.
[[nodiscard]] tl::expected<unread_report, std::string> parse_unread_args(const nlohmann::json& args);

}  // namespace norvel
