// The capability machinery on the application's access-control table: which calls the two
// capabilities of the application allow, how identifiers resolve, and URL pattern matching.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "norvel/config/context.hpp"
#include "norvel/shell/acl.hpp"
#include "norvel/url/url.hpp"

namespace {

namespace acl = norvel::shell::acl;
using norvel::shell::errc;

const std::vector<std::string> window_buttons = {"allow-minimize-window", "allow-toggle-maximize-window",
                                                 "allow-close-window", "allow-is-maximized"};
const std::vector<std::string> dashboard_only = {"allow-set-unread", "allow-update-ready", "allow-restart-to-update",
                                                 "allow-app-version", "allow-open-startup-settings"};
const std::set<std::string> all_nine = {"app_version",       "close_window",  "is_maximized",
                                        "minimize_window",   "open_startup_settings", "restart_to_update",
                                        "set_unread",        "toggle_maximize_window", "update_ready"};
const std::set<std::string> four_buttons = {"close_window", "is_maximized", "minimize_window", "toggle_maximize_window"};

acl::capability dashboard_capability(const std::string& pattern) {
  acl::capability c;
  c.identifier = "dashboard";
  c.local = false;
  c.remote_urls = std::vector<std::string>{pattern};
  c.windows = {"main"};
  c.permissions = window_buttons;
  c.permissions.insert(c.permissions.end(), dashboard_only.begin(), dashboard_only.end());
  return c;
}

acl::capability pages_capability() {
  acl::capability c;
  c.identifier = "pages";
  c.local = true;
  c.windows = {"main"};
  c.permissions = window_buttons;
  return c;
}

// The application's table with both capabilities added, the dashboard at http://127.0.0.1:3000/app/.
acl::table app_table() {
  auto t = norvel::config::make_acl_table();
  EXPECT_TRUE(acl::add_capability(t, dashboard_capability("http://127.0.0.1:3000/*")));
  EXPECT_TRUE(acl::add_capability(t, pages_capability()));
  return t;
}

norvel::url::url parse(const std::string& text) {
  auto u = norvel::url::parse(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : norvel::url::url{};
}

// The commands of the whole command set (and two it does not hold) that `who` may call.
std::set<std::string> allowed(const acl::table& t, const acl::caller& who) {
  std::set<std::string> out;
  auto commands = all_nine;
  commands.insert({"set_badge", "", "Set_Unread", "plugin:core|open"});
  for (const auto& command : commands) {
    const auto r = acl::check(t, command, who);
    if (r) {
      EXPECT_FALSE(r->empty()) << command;
      out.insert(command);
    } else {
      EXPECT_EQ(r.error().code, errc::refused) << command;
      EXPECT_NE(r.error().message.find(command), std::string::npos) << r.error().message;
    }
  }
  return out;
}

TEST(AclCheck, OutcomesOfTheApplicationCapabilities) {
  const auto t = app_table();
  struct row {
    const char* name;
    const char* page;  // nullptr: no page URL
    bool local;
    const char* window;
    std::set<std::string> expected;
  };
  const std::vector<row> rows = {
      {"dashboard start page in main", "http://127.0.0.1:3000/app/", false, "main", all_nine},
      {"dashboard deep page with query and fragment", "http://127.0.0.1:3000/app/inbox/7?tab=1#top", false, "main",
       all_nine},
      {"dashboard origin root", "http://127.0.0.1:3000/", false, "main", all_nine},
      {"dashboard page with credentials", "http://user:pw@127.0.0.1:3000/app/", false, "main", all_nine},
      {"offline page in main", "http://127.0.0.1:41234/offline.html", true, "main", four_buttons},
      {"local page whose URL looks like the dashboard", "http://127.0.0.1:3000/app/", true, "main", four_buttons},
      {"dashboard page in a popup", "http://127.0.0.1:3000/app/", false, "popup-0", {}},
      {"dashboard page in splash", "http://127.0.0.1:3000/app/", false, "splash", {}},
      {"offline page in a popup", "http://127.0.0.1:41234/offline.html", true, "popup-0", {}},
      {"splash page in splash", "http://127.0.0.1:41234/splash.html", true, "splash", {}},
      {"label compared byte for byte", "http://127.0.0.1:3000/app/", false, "Main", {}},
      {"label with a trailing blank", "http://127.0.0.1:3000/app/", false, "main ", {}},
      {"other port", "http://127.0.0.1:3001/", false, "main", {}},
      {"other scheme", "https://127.0.0.1:3000/app/", false, "main", {}},
      {"other host", "http://localhost:3000/app/", false, "main", {}},
      {"default port", "http://127.0.0.1/app/", false, "main", {}},
      {"host that extends the dashboard's", "http://127.0.0.1.evil.test:3000/app/", false, "main", {}},
      {"dashboard host as credentials", "http://127.0.0.1:3000@evil.test/app/", false, "main", {}},
      {"remote page without URL", nullptr, false, "main", {}},
      {"local pages server in remote form", "http://127.0.0.1:41234/offline.html", false, "main", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::optional<norvel::url::url> page;
    if (r.page) page = parse(r.page);
    const acl::caller who{r.window, r.window, page ? &*page : nullptr, r.local};
    EXPECT_EQ(allowed(t, who), r.expected);
  }
}

TEST(AclCheck, GrantsNameTheirCapability) {
  const auto t = app_table();
  const auto page = parse("http://127.0.0.1:3000/app/");
  auto r = acl::check(t, "set_unread", {"main", "main", &page, false});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].capability, "dashboard");
  EXPECT_FALSE((*r)[0].origin.local);
  EXPECT_EQ((*r)[0].origin.pattern, "http://127.0.0.1:3000/*");

  const auto offline = parse("http://127.0.0.1:41234/offline.html");
  r = acl::check(t, "close_window", {"main", "main", &offline, true});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].capability, "pages");
  EXPECT_TRUE((*r)[0].origin.local);
}

TEST(AclCheck, WebviewLabelsGrantLikeWindowLabels) {
  auto t = norvel::config::make_acl_table();
  auto cap = pages_capability();
  cap.windows = {};
  cap.webviews = {"popup-*"};
  ASSERT_TRUE(acl::add_capability(t, cap));
  EXPECT_EQ(allowed(t, {"main", "popup-3", nullptr, true}), four_buttons);
  EXPECT_EQ(allowed(t, {"popup-3", "main", nullptr, true}), std::set<std::string>{});
}

TEST(AclCheck, DenyGrantBeatsAllowGrant) {
  auto t = app_table();
  auto deny = dashboard_capability("http://127.0.0.1:3000/*");
  deny.identifier = "no-badge";
  deny.windows = {"splash"};  // window lists play no part in a denial
  deny.permissions = {"deny-set-unread"};
  ASSERT_TRUE(acl::add_capability(t, deny));

  const auto page = parse("http://127.0.0.1:3000/app/");
  auto expected = all_nine;
  expected.erase("set_unread");
  EXPECT_EQ(allowed(t, {"main", "main", &page, false}), expected);
  // The denial's origin rule is remote: the local pages keep their grants.
  EXPECT_EQ(allowed(t, {"main", "main", nullptr, true}), four_buttons);
  // A denial for another origin does not touch the dashboard.
  auto t2 = app_table();
  deny.remote_urls = std::vector<std::string>{"http://127.0.0.1:3001/*"};
  ASSERT_TRUE(acl::add_capability(t2, deny));
  EXPECT_EQ(allowed(t2, {"main", "main", &page, false}), all_nine);
}

TEST(AclAddCapability, ResolvesIdentifiersOrFailsWithoutChange) {
  struct row {
    const char* name;
    std::vector<std::string> permissions;
    std::optional<errc> error;
    std::set<std::string> granted;  // commands granted to a local page in main
  };
  const std::vector<row> rows = {
      {"default without prefix", {"default"}, std::nullopt, {}},
      {"default of the application manifest", {"__app-acl__:default"}, std::nullopt, {}},
      {"explicit application prefix", {"__app-acl__:allow-set-unread"}, std::nullopt, {"set_unread"}},
      {"same permission twice", {"allow-set-unread", "allow-set-unread"}, std::nullopt, {"set_unread"}},
      {"capitals name nothing", {"allow-set-unread", "Allow-Set-Unread"}, errc::not_found, {}},
      {"capital prefix names nothing", {"__APP-ACL__:allow-set-unread"}, errc::not_found, {}},
      {"unknown permission", {"allow-set-unread", "allow-everything"}, errc::not_found, {}},
      {"command name instead of identifier", {"set_unread"}, errc::not_found, {}},
      {"unknown manifest", {"core:default"}, errc::not_found, {}},
      {"empty identifier", {""}, errc::not_found, {}},
      {"empty name after prefix", {"__app-acl__:"}, errc::not_found, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto t = app_table();
    const auto before = t.allowed_commands;
    acl::capability cap = pages_capability();
    cap.identifier = "extra";
    cap.permissions = r.permissions;
    const auto result = acl::add_capability(t, cap);
    if (r.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, *r.error);
      EXPECT_NE(result.error().message.find("extra"), std::string::npos) << result.error().message;
    } else {
      ASSERT_TRUE(result) << result.error().message;
    }
    // The grants the capability added (a fresh table keeps the application's ones apart).
    std::set<std::string> added;
    for (const auto& [command, grants] : t.allowed_commands) {
      const auto old = before.find(command);
      if (grants.size() != (old == before.end() ? 0 : old->second.size())) added.insert(command);
    }
    EXPECT_EQ(added, r.granted);
    EXPECT_TRUE(t.denied_commands.empty());
  }
}

TEST(AclAddCapability, RemotePatterns) {
  struct row {
    const char* pattern;
    bool accepted;
  };
  const std::vector<row> rows = {
      {"https://dashboard.test/*", true},
      {"http://127.0.0.1:3000/*", true},
      {"https://*.dashboard.test/*", true},
      {"http://[::1]:8080/*", true},
      {"https://dashboard.test:*/*", true},
      {"null/*", true},  // a dashboard of opaque origin: accepted, matches no page
      {"dashboard.test/*", false},
      {"https://", false},
      {"https:///*", false},
      {"https://dashboard.test", false},
      {"https://dashboard.test:99999/*", false},
      {"https://dashboard.test:80a/*", false},
      {"https://dashboard.test:/*", false},
      {"https://user@dashboard.test/*", false},
      {"://dashboard.test/*", false},
      {"ht tp://dashboard.test/*", false},
      {"https://exa mple.test/*", false},
      {"http://300.1.1.1/*", false},
      {"null", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pattern);
    auto t = norvel::config::make_acl_table();
    const auto result = acl::add_capability(t, dashboard_capability(r.pattern));
    EXPECT_EQ(result.has_value(), r.accepted);
    if (!r.accepted) {
      EXPECT_EQ(result.error().code, errc::invalid_argument);
      EXPECT_TRUE(t.allowed_commands.empty());
    }
  }

  // The opaque-origin pattern grants nothing to any page.
  auto t = norvel::config::make_acl_table();
  ASSERT_TRUE(acl::add_capability(t, dashboard_capability("null/*")));
  for (const auto* text : {"https://dashboard.test/", "http://127.0.0.1:3000/", "file:///home/x/index.html",
                           "data:text/html,hi", "dash.test:3000"}) {
    const auto page = parse(text);
    EXPECT_EQ(allowed(t, {"main", "main", &page, false}), std::set<std::string>{}) << text;
  }
}

TEST(AclAddCapability, PermissionSetsAndPlatforms) {
  auto t = norvel::config::make_acl_table();
  acl::manifest ext;
  for (const char* c : {"a", "b"}) {
    acl::permission p;
    p.identifier = std::string("allow-") + c;
    p.commands_allow = {c};
    ext.permissions.emplace(p.identifier, p);
  }
  acl::permission other_os;
  other_os.identifier = "allow-c";
  other_os.commands_allow = {"c"};
  other_os.platforms = std::vector<std::string>{"windows"};
  ext.permissions.emplace(other_os.identifier, other_os);
  ext.permission_sets.emplace("ab", acl::permission_set{"ab", "", {"allow-a", "allow-b"}});
  ext.permission_sets.emplace("cross", acl::permission_set{"cross", "", {"__app-acl__:allow-set-unread"}});
  ext.permission_sets.emplace("loop1", acl::permission_set{"loop1", "", {"loop2"}});
  ext.permission_sets.emplace("loop2", acl::permission_set{"loop2", "", {"loop1"}});
  ext.permission_sets.emplace("broken", acl::permission_set{"broken", "", {"allow-a", "allow-zzz"}});
  ext.default_set = acl::permission_set{"default", "", {"ab", "allow-c"}};
  t.manifests.emplace("plugin:ext", ext);

  const auto granted = [&](std::vector<std::string> ids, std::optional<std::vector<std::string>> platforms =
                                                             std::nullopt) -> tl::expected<std::set<std::string>, errc> {
    auto copy = t;
    acl::capability cap = pages_capability();
    cap.permissions = std::move(ids);
    cap.platforms = std::move(platforms);
    if (auto r = acl::add_capability(copy, cap); !r) return tl::unexpected(r.error().code);
    std::set<std::string> out;
    for (const auto& [command, grants] : copy.allowed_commands) out.insert(command);
    return out;
  };
  EXPECT_EQ(granted({"plugin:ext:default"}), (std::set<std::string>{"a", "b"}));  // allow-c is for another OS
  EXPECT_EQ(granted({"plugin:ext:ab"}), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(granted({"plugin:ext:allow-b"}), (std::set<std::string>{"b"}));
  EXPECT_EQ(granted({"plugin:ext:cross"}), (std::set<std::string>{"set_unread"}));
  EXPECT_EQ(granted({"plugin:ext:ab"}, std::vector<std::string>{"macos"}), std::set<std::string>{});
  EXPECT_EQ(granted({"plugin:ext:ab"}, std::vector<std::string>{"macos", "linux"}),
            (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(granted({"plugin:ext:loop1"}), tl::unexpected(errc::invalid_argument));
  EXPECT_EQ(granted({"plugin:ext:broken"}), tl::unexpected(errc::not_found));
  EXPECT_EQ(granted({"plugin:ext:allow-set-unread"}), tl::unexpected(errc::not_found));
  EXPECT_EQ(granted({"plugin:allow-a"}), tl::unexpected(errc::not_found));
}

TEST(AclPatternMatches, MatchesComponentByComponent) {
  struct row {
    const char* pattern;
    const char* url;
    bool matches;
  };
  const std::vector<row> rows = {
      {"https://dashboard.test/*", "https://dashboard.test/", true},
      {"https://dashboard.test/*", "https://dashboard.test/a/b?c=d#e", true},
      {"https://dashboard.test/*", "https://DASHBOARD.test:443/a", true},
      {"https://dashboard.test:443/*", "https://dashboard.test/a", true},
      {"HTTPS://Dashboard.TEST/*", "https://dashboard.test/a", true},
      {"https://dashboard.test/*", "https://dashboard.test:8443/", false},
      {"https://dashboard.test/*", "http://dashboard.test/", false},
      {"https://dashboard.test/*", "https://dashboard.test.evil/", false},
      {"https://dashboard.test/*", "https://evil.test/https://dashboard.test/", false},
      {"https://dashboard.test/app/*", "https://dashboard.test/app/x", true},
      {"https://dashboard.test/app/*", "https://dashboard.test/other?x=/app/", false},
      {"https://dashboard.test:*/*", "https://dashboard.test:8443/", true},
      {"https://dashboard.test:*/*", "https://dashboard.test/", true},
      {"https://*.dashboard.test/*", "https://eu.dashboard.test/x", true},
      {"https://*.dashboard.test/*", "https://evil.test/?.dashboard.test/", false},
      {"https://*.dashboard.test/*", "https://evil.test/.dashboard.test/", false},
      {"http://[::1]:8080/*", "http://[::1]:8080/a", true},
      {"http://[0:0::1]:8080/*", "http://[::1]:8080/a", true},
      {"http://0x7f.0.0.1:3000/*", "http://127.0.0.1:3000/", true},
      {"https://B\xC3\x9C" "CHER.test/*", "https://xn--bcher-kva.test/a", true},
      {"https://xn--bcher-kva.test/*", "https://b\xC3\xBC" "cher.test/", true},
      {"http://[::1]:8080/*", "http://[::1]:8081/a", false},
      {"http://127.0.0.1:3000/*", "http://127.0.0.1:3000/", true},
      {"http://127.0.0.1:3000/", "http://127.0.0.1:3000/x", false},
      {"http://127.0.0.1:3000/", "http://127.0.0.1:3000/", true},
      {"null/*", "https://dashboard.test/", false},
      {"not a pattern", "https://dashboard.test/", false},
      {"file:///*", "file:///home/x/a.html", false},  // no host part to match
      {"https://dashboard.test/*", "mailto:someone@dashboard.test", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + " vs " + r.url);
    EXPECT_EQ(acl::pattern_matches(r.pattern, parse(r.url)), r.matches);
  }
}

}  // namespace
