// The capability machinery of the access-control table: resolving a capability's permission
// identifiers into grants, checking a command call against the grants, and matching remote URL
// patterns. Pure functions; the caller serialises access to the table.

#include "norvel/shell/acl.hpp"

#include <algorithm>
#include <cstddef>
#include <set>
#include <string_view>
#include <utility>

#include "norvel/url/url.hpp"

namespace norvel::shell::acl {

namespace detail {

// The platform name that capability and permission platform lists are compared with.
inline constexpr std::string_view this_platform = "linux";

// The pattern of a remote page whose origin is opaque: accepted, and matches no page.
inline constexpr std::string_view opaque_origin_pattern = "null/*";

// Nested permission sets deeper than this are treated as a cycle.
inline constexpr int max_set_depth = 16;

// "*" matches any run of bytes (also the empty one); every other byte matches itself.
bool glob_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '*';
}

// A remote URL pattern split into its parts. Each part is matched on its own, so that a "*" in the
// host can never reach into the path (and the other way round).
struct url_pattern {
  std::string scheme;               // lower case; may hold "*"
  std::string host;                 // lower case for special schemes; may hold "*"
  bool any_port = false;            // ":*"
  std::optional<std::uint16_t> port;  // null: the scheme's default port (or none)
  std::string rest;                 // path, query and fragment; starts with "/"
};

std::optional<url_pattern> parse_pattern(std::string_view text) {
  url_pattern out;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const auto scheme = text.substr(0, sep);
  if (!std::all_of(scheme.begin(), scheme.end(), is_scheme_char)) return std::nullopt;
  out.scheme = to_lower_ascii(scheme);

  auto authority_and_rest = text.substr(sep + 3);
  const auto slash = authority_and_rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto authority = authority_and_rest.substr(0, slash);
  out.rest = std::string(authority_and_rest.substr(slash));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  // The host ends at the port's colon; an IPv6 host in brackets may hold colons itself.
  std::string_view host = authority, port;
  std::size_t host_end = 0;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_end = close + 1;
  } else {
    host_end = authority.find(':');
    if (host_end == std::string_view::npos) host_end = authority.size();
  }
  host = authority.substr(0, host_end);
  if (host.empty()) return std::nullopt;
  if (host_end < authority.size()) {
    if (authority[host_end] != ':') return std::nullopt;
    port = authority.substr(host_end + 1);
    if (port.empty()) return std::nullopt;
  }
  out.host = url::is_special_scheme(out.scheme) ? to_lower_ascii(host) : std::string(host);

  if (port == "*") {
    out.any_port = true;
  } else if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const unsigned long value = std::stoul(std::string(port));
    if (value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
    // The page URL leaves the scheme's default port out; so does the pattern.
    if (out.port == url::default_port(out.scheme)) out.port.reset();
  }

  // A special scheme's host without wildcards is normalised the way page URLs are (IDNA, IPv4
  // forms, IPv6 compression), so that it compares equal to their serialized host.
  if (url::is_special_scheme(out.scheme) && out.host.find('*') == std::string::npos) {
    const auto parsed = url::parse(out.scheme + "://" + out.host + "/");
    if (!parsed || !parsed->has_host()) return std::nullopt;
    out.host = std::string(parsed->host());
  }
  return out;
}

bool platform_applies(const std::optional<std::vector<std::string>>& platforms) {
  return !platforms || std::find(platforms->begin(), platforms->end(), this_platform) != platforms->end();
}

bool origin_matches(const origin_rule& rule, const caller& who) {
  if (rule.local) return who.local;
  if (who.local || who.page == nullptr) return false;
  return pattern_matches(rule.pattern, *who.page);
}

bool labels_match(const grant& g, const caller& who) {
  const auto matches = [](const std::vector<std::string>& patterns, const std::string& label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return glob_matches(p, label); });
  };
  return matches(g.webviews, who.webview_label) || matches(g.windows, who.window_label);
}

// Resolves one identifier of a capability (or of a permission set) to the permissions it names.
class resolver {
 public:
  explicit resolver(const table& t) : table_(t) {}

  result<void> resolve(const std::string& identifier, std::vector<const permission*>& out) {
    return resolve_in(identifier, nullptr, out, 0);
  }

 private:
  // `own` is the manifest of the set that names `identifier` (null for a capability's identifier).
  result<void> resolve_in(const std::string& identifier, const std::string* own,
                          std::vector<const permission*>& out, int depth) {
    if (depth > max_set_depth) {
      return fail(errc::invalid_argument, "permission set nesting too deep at " + identifier);
    }
    std::string key = app_manifest_key;
    std::string name = identifier;
    const auto colon = identifier.rfind(':');
    if (colon != std::string::npos) {
      std::string prefix = identifier.substr(0, colon);
      if (own == nullptr || table_.manifests.count(prefix) != 0) {
        key = std::move(prefix);
        name = identifier.substr(colon + 1);
      } else {
        key = *own;  // an entry of the set's own manifest that happens to hold a colon
      }
    } else if (own != nullptr) {
      key = *own;
    }

    const auto m = table_.manifests.find(key);
    if (m == table_.manifests.end()) {
      return fail(errc::not_found, "permission " + identifier + " not found: no manifest " + key);
    }
    const manifest& man = m->second;
    if (name == "default") {
      if (!man.default_set) return {};  // a manifest without a default set grants nothing
      return resolve_set(*man.default_set, m->first, out, depth);
    }
    if (const auto s = man.permission_sets.find(name); s != man.permission_sets.end()) {
      return resolve_set(s->second, m->first, out, depth);
    }
    if (const auto p = man.permissions.find(name); p != man.permissions.end()) {
      out.push_back(&p->second);
      return {};
    }
    return fail(errc::not_found, "permission " + identifier + " not found");
  }

  result<void> resolve_set(const permission_set& set, const std::string& own,
                           std::vector<const permission*>& out, int depth) {
    for (const auto& entry : set.permissions) {
      if (auto r = resolve_in(entry, &own, out, depth + 1); !r) return r;
    }
    return {};
  }

  const table& table_;
};

}  // namespace detail

bool pattern_matches(const std::string& pattern, const url::url& u) {
  const auto p = detail::parse_pattern(pattern);
  if (!p || !u.has_host()) return false;
  if (!detail::glob_matches(p->scheme, u.scheme())) return false;
  if (!detail::glob_matches(p->host, u.host())) return false;
  if (!p->any_port && p->port != u.port()) return false;
  std::string rest(u.pathname());
  if (const auto q = u.query()) rest.append("?").append(*q);
  if (const auto f = u.fragment()) rest.append("#").append(*f);
  return detail::glob_matches(p->rest, rest);
}

result<void> add_capability(table& t, const capability& cap) {
  // Origin rules first: a malformed pattern refuses the whole capability.
  std::vector<origin_rule> origins;
  if (cap.local) origins.push_back(origin_rule{true, {}});
  if (cap.remote_urls) {
    for (const auto& pattern : *cap.remote_urls) {
      if (pattern != detail::opaque_origin_pattern && !detail::parse_pattern(pattern)) {
        return fail(errc::invalid_argument,
                    "capability " + cap.identifier + ": remote URL pattern " + pattern + " cannot be parsed");
      }
      origins.push_back(origin_rule{false, pattern});
    }
  }

  // Every identifier has to resolve before anything is recorded, so an error leaves the table
  // unchanged.
  std::vector<const permission*> resolved;
  detail::resolver r(t);
  for (const auto& identifier : cap.permissions) {
    if (auto ok = r.resolve(identifier, resolved); !ok) {
      return fail(ok.error().code, "capability " + cap.identifier + ": " + ok.error().message);
    }
  }
  if (!detail::platform_applies(cap.platforms)) return {};

  std::set<const permission*> seen;
  std::vector<std::pair<std::string, grant>> allows, denies;
  for (const permission* p : resolved) {
    if (!seen.insert(p).second || !detail::platform_applies(p->platforms)) continue;
    for (const auto& origin : origins) {
      const grant g{origin, cap.windows, cap.webviews, cap.identifier};
      for (const auto& command : p->commands_allow) allows.emplace_back(command, g);
      for (const auto& command : p->commands_deny) denies.emplace_back(command, g);
    }
  }
  for (auto& [command, g] : allows) t.allowed_commands[command].push_back(std::move(g));
  for (auto& [command, g] : denies) t.denied_commands[command].push_back(std::move(g));
  return {};
}

result<std::vector<grant>> check(const table& t, const std::string& command, const caller& who) {
  const auto refused = [&] { return fail(errc::refused, "command " + command + " not allowed"); };

  // Every call is checked, from local pages as well as remote ones.
  if (const auto d = t.denied_commands.find(command); d != t.denied_commands.end()) {
    // A matching denial wins over every allowance; labels play no part in it.
    for (const auto& g : d->second) {
      if (detail::origin_matches(g.origin, who)) return refused();
    }
  }
  const auto a = t.allowed_commands.find(command);
  if (a == t.allowed_commands.end()) return refused();
  std::vector<grant> selected;
  for (const auto& g : a->second) {
    if (detail::origin_matches(g.origin, who) && detail::labels_match(g, who)) selected.push_back(g);
  }
  if (selected.empty()) return refused();
  return selected;
}

}  // namespace norvel::shell::acl
