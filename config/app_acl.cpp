// The access-control table of the application: the application manifest with an allow- and a
// deny- permission for each command of the application's table of commands.
//
// The table carries the application manifest only. The shell exposes no commands of its own or of
// its components (window-state store, update client, single-instance guard, opener) to pages, so
// it has no manifests of theirs to carry; the application drives those components from native
// code, which the table does not govern.

#include <string>

#include "norvel/app/commands.hpp"
#include "norvel/config/context.hpp"

namespace norvel::config {

shell::acl::table make_acl_table() {
  shell::acl::manifest app;
  for (const auto& command : commands()) {
    shell::acl::permission allow;
    allow.identifier = permission_identifier("allow", command.name);
    allow.commands_allow = {std::string(command.name)};
    shell::acl::permission deny;
    deny.identifier = permission_identifier("deny", command.name);
    deny.commands_deny = {std::string(command.name)};
    app.permissions.emplace(allow.identifier, std::move(allow));
    app.permissions.emplace(deny.identifier, std::move(deny));
  }

  shell::acl::table t;
  t.manifests.emplace(shell::acl::app_manifest_key, std::move(app));
  t.has_app_manifest = true;
  return t;
}

}  // namespace norvel::config
