// The access-control table of the application: the application manifest with an allow- and a
// deny- permission for each of the application's commands.
//
// The table carries the application manifest only. The shell exposes no commands of its own or of
// its components (window-state store, update client, single-instance guard, opener) to pages, so
// it has no manifests of theirs to carry; the application drives those components from native
// code, which the table does not govern.

#include <array>
#include <string>
#include <string_view>

#include "norvel/config/context.hpp"

namespace norvel::config {

namespace {

// The commands that pages may call through the bridge.
constexpr std::array<std::string_view, 9> app_commands = {
    "app_version",       "close_window",  "is_maximized",           "minimize_window", "open_startup_settings",
    "restart_to_update", "set_unread",    "toggle_maximize_window", "update_ready",
};

// "allow-" or "deny-" followed by the command with hyphens for underscores.
std::string permission_identifier(std::string_view kind, std::string_view command) {
  std::string id(kind);
  id += '-';
  for (char c : command) id += (c == '_') ? '-' : c;
  return id;
}

}  // namespace

shell::acl::table make_acl_table() {
  shell::acl::manifest app;
  for (const auto command : app_commands) {
    shell::acl::permission allow;
    allow.identifier = permission_identifier("allow", command);
    allow.commands_allow = {std::string(command)};
    shell::acl::permission deny;
    deny.identifier = permission_identifier("deny", command);
    deny.commands_deny = {std::string(command)};
    app.permissions.emplace(allow.identifier, std::move(allow));
    app.permissions.emplace(deny.identifier, std::move(deny));
  }

  shell::acl::table t;
  t.manifests.emplace(shell::acl::app_manifest_key, std::move(app));
  t.has_app_manifest = true;
  return t;
}

}  // namespace norvel::config
