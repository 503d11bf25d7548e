// The access-control table (permission manifests, grants) and the capability machinery: adding a
// capability and checking a command call. Pure logic; the caller serialises access (the shell
// keeps the table behind one lock).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvel/shell/result.hpp"

namespace norvel::url {
class url;
}

namespace norvel::shell::acl {

inline constexpr const char* app_manifest_key = "__app-acl__";

struct scopes {
  std::optional<std::vector<nlohmann::json>> allow;
  std::optional<std::vector<nlohmann::json>> deny;
};

struct permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::string> description;
  scopes scope;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

struct permission_set {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct manifest {
  std::optional<permission_set> default_set;
  std::optional<nlohmann::json> global_scope_schema;
  std::map<std::string, permission> permissions;      // byte-ordered by identifier
  std::map<std::string, permission_set> permission_sets;
};

// Where a grant applies: the shell's local pages, or remote pages whose URL matches a pattern.
struct origin_rule {
  bool local = false;
  std::string pattern;  // remote only: e.g. "https://example.test/*"
};

struct grant {
  origin_rule origin;
  std::vector<std::string> windows;   // window label patterns ("*" matches any label)
  std::vector<std::string> webviews;  // web-view label patterns
  std::string capability;             // identifier of the capability that made it
};

struct table {
  std::map<std::string, manifest> manifests;  // byte-ordered by key
  std::map<std::string, std::vector<grant>> allowed_commands;
  std::map<std::string, std::vector<grant>> denied_commands;
  std::map<std::string, nlohmann::json> command_scopes;
  std::map<std::string, nlohmann::json> global_scopes;
  bool has_app_manifest = false;
};

// A capability as the setup hook adds it at run time.
struct capability {
  std::string identifier;
  std::string description;
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;
  std::optional<std::vector<std::string>> remote_urls;
  std::optional<std::vector<std::string>> platforms;
};

// Resolves every permission identifier of `cap` against the manifests and records its allow and
// deny grants. An identifier that names nothing is an error (errc::not_found), a malformed remote
// pattern an errc::invalid_argument; on error the table is left unchanged.
[[nodiscard]] result<void> add_capability(table& t, const capability& cap);

// The calling page of a command call.
struct caller {
  std::string window_label;
  std::string webview_label;
  const url::url* page = nullptr;  // the page's current URL
  bool local = false;              // the page is served from the shell's local pages origin
};

// Checks one command call: the matching allow grants, or errc::refused naming the command.
[[nodiscard]] result<std::vector<grant>> check(const table& t, const std::string& command, const caller& who);

// Matches a remote URL pattern ("scheme://host[:port]/path*", "*" matching any run of
// characters) against a URL.
[[nodiscard]] bool pattern_matches(const std::string& pattern, const url::url& u);

}  // namespace norvel::shell::acl
