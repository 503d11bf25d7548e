/*
 * Tests how the dashboard address is chosen. dashboard_url_from falls back to the built-in origin
 * plus "/" for absent, empty, hostless, scheme-less or non-UTF-8 input, and otherwise trims and
 * normalizes the address. init_dashboard_url reads DESKTOP_URL each time it is called. An opaque
 * origin matches nothing, and is_main_label accepts only the exact label "main".
 */
#include <cstdlib>
#include <optional>
#include <string>

#include "fixture.hpp"
#include "norvel/app/addresses.hpp"
#include "norvel/app/desktop.hpp"

namespace norvel::test {
namespace {

// href and origin are the expected results. An empty href means the built-in address is expected
// instead.
struct dashboard_case {
  const char* name;
  std::optional<std::string> desktop_url;
  std::string href;    // empty: the built-in origin
  std::string origin;  // text form of the origin
};

TEST(DashboardUrl, FromDesktopUrl) {
  const std::string builtin = std::string(builtin_dashboard_origin()) + "/";
  // "dash.test:3000" is accepted with "dash.test" as its scheme, so its origin is opaque and
  // prints as "null", as the file address does.
  const dashboard_case cases[] = {
      {"unset", std::nullopt, "", ""},
      {"empty", std::string(""), "", ""},
      {"no scheme", std::string("example.test"), "", ""},
      {"no host", std::string("https://"), "", ""},
      {"not UTF-8", std::string("https://dash.test/\xff"), "", ""},
      {"blanks around", std::string(" http://127.0.0.1:3000/app/ "), "http://127.0.0.1:3000/app/", "http://127.0.0.1:3000"},
      {"capitals and default port", std::string("HTTPS://Example.TEST:443"), "https://example.test/", "https://example.test"},
      {"host and port without scheme", std::string("dash.test:3000"), "dash.test:3000", "null"},
      {"file address", std::string("file:///C:/dash/index.html"), "file:///C:/dash/index.html", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = dashboard_url_from(c.desktop_url);
    // Every fallback case expects the same result: the built-in origin followed by "/".
    if (c.href.empty()) {
      EXPECT_EQ(got.href(), builtin);
      EXPECT_EQ(origin_text(got), builtin_dashboard_origin());
    } else {
      EXPECT_EQ(got.href(), c.href);
      EXPECT_EQ(origin_text(got), c.origin);
    }
  }
}

TEST(DashboardUrl, OpaqueOriginMatchesNothingNotEvenItself) {
  const auto file = dashboard_url_from(std::string("file:///C:/dash/index.html"));
  EXPECT_FALSE(same_origin(file, file));
}

TEST(DashboardUrl, InitializerReadsTheVariable) {
  const char* old = std::getenv("DESKTOP_URL");
  // The previous value is saved here and put back at the end so later tests see the same
  // environment. When there was none, the variable stays unset after the unsetenv call below.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DESKTOP_URL", "http://127.0.0.1:3999/x/", 1);
  EXPECT_EQ(init_dashboard_url().href(), "http://127.0.0.1:3999/x/");
  ::unsetenv("DESKTOP_URL");
  EXPECT_EQ(init_dashboard_url().href(), std::string(builtin_dashboard_origin()) + "/");
  if (saved) ::setenv("DESKTOP_URL", saved->c_str(), 1);
}

TEST(Desktop, MainLabelIsExactlyMain) {
  EXPECT_TRUE(is_main_label("main"));
  for (const char* label : {"Main", "main ", "mai", "", "splash", "popup-0"}) EXPECT_FALSE(is_main_label(label)) << label;
}

}  // namespace
}  // namespace norvel::test
