/*
 * Tests where the main window may navigate and what is handed to the system opener instead. It
 * also tests how popups are numbered and configured, and that every permission request is denied.
 * allow_navigation returns true to keep a navigation in the webview. Refused http, https and
 * mailto addresses go to the opener, while other schemes are refused without opening anything.
 */
#include "fixture.hpp"
#include "norvel/app/addresses.hpp"
#include "norvel/app/navigation.hpp"

// These tests run with DESKTOP_URL=https://dash.example.test/app/ and the fake shell's pages
// origin http://127.0.0.1:41234/.

namespace norvel::test {
namespace {

struct nav_case {
  const char* address;
  bool allowed;
  bool opened;  // handed to the system opener
};

TEST(Navigation, Rule) {
  ASSERT_EQ(DASHBOARD_URL().href(), "https://dash.example.test/app/");
  // Allowed are the dashboard origin at any path, with port 443 and host case ignored, the pages
  // origin on its exact port, and bare about:blank. Other origins open outside; tel, file, data,
  // about:srcdoc and custom schemes are only refused.
  const nav_case cases[] = {
      {"https://dash.example.test/app/", true, false},
      {"https://dash.example.test/orders/42", true, false},
      {"https://dash.example.test/orders?tab=2", true, false},
      {"https://dash.example.test/app/#section", true, false},
      {"https://dash.example.test:443/settings", true, false},
      {"https://DASH.example.test/x", true, false},
      {"http://dash.example.test/app/", false, true},
      {"https://dash.example.test:8443/app/", false, true},
      {"https://other.test/", false, true},
      {"http://127.0.0.1:41234/offline.html?to=x&lang=en", true, false},
      {"http://127.0.0.1:41235/offline.html", false, true},
      {"about:blank", true, false},
      {"about:blank#top", false, false},
      {"about:blank?x", false, false},
      {"about:srcdoc", false, false},
      {"mailto:help@example.test", false, true},
      {"tel:+6212345", false, false},
      {"file:///etc/passwd", false, false},
      {"data:text/html,hi", false, false},
      {"norvel-custom://thing", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // A fresh harness per case keeps earlier cases out of the opener's record.
    harness h;
    const auto address = u(c.address);
    EXPECT_EQ(allow_navigation(h.app(), address), c.allowed);
    const auto opened = h.app().fake_opener().urls();
    if (c.opened) {
      ASSERT_EQ(opened.size(), 1u);
      // The opener receives the parsed address's href.
      EXPECT_EQ(opened[0], address.href());
    } else {
      EXPECT_TRUE(opened.empty());
    }
  }
}

TEST(Navigation, OpenerFailureStillRefuses) {
  harness h;
  h.app().fake_opener().fail(true);
  // The refusal does not depend on the opener succeeding.
  EXPECT_FALSE(allow_navigation(h.app(), u("https://other.test/")));
}

TEST(Popups, NumberedInRequestOrderWithTheSameRules) {
  harness h;
  auto main = h.setup_and_open_main();
  ASSERT_TRUE(main);
  // POPUP_COUNTER is process-wide, so labels are counted from its value at the start of the test,
  // not from 0.
  const auto first = POPUP_COUNTER.load();

  shell::new_window_features f;
  f.size = shell::size{500, 400};
  f.position = shell::position{10, 20};
  auto r1 = main->request_new_window(u("https://dash.example.test/report"), f);
  ASSERT_EQ(r1.answer, shell::new_window_response::kind::window);
  EXPECT_EQ(r1.created->label(), "popup-" + std::to_string(first));

  // Another site: the browser, no popup, no number used.
  auto denied = main->request_new_window(u("https://other.test/"));
  // A denied request uses no number, so the next popup is first + 1.
  EXPECT_EQ(denied.answer, shell::new_window_response::kind::deny);

  auto r2 = main->request_new_window(u("https://dash.example.test/other"));
  ASSERT_EQ(r2.answer, shell::new_window_response::kind::window);
  EXPECT_EQ(r2.created->label(), "popup-" + std::to_string(first + 1));

  // A popup opened from a popup follows the same rules.
  auto popup = h.app().fake_window(r1.created->label());
  ASSERT_TRUE(popup);
  auto r3 = popup->request_new_window(u("https://dash.example.test/deeper"));
  ASSERT_EQ(r3.answer, shell::new_window_response::kind::window);
  EXPECT_EQ(r3.created->label(), "popup-" + std::to_string(first + 2));
  // Popups keep the navigation rule, so a file address is refused.
  EXPECT_FALSE(popup->request_navigation(u("file:///tmp/x")));
  EXPECT_EQ(popup->request_permission(shell::permission_kind::camera), shell::permission_state::deny);

  const auto& o = popup->options();
  // A popup starts on about:blank at the requested size and position. It has decorations, no
  // bridge script, no custom user agent and no page-load hook, but its downloads are still
  // handled.
  EXPECT_EQ(o.url.value, "about:blank");
  EXPECT_EQ(o.title, "Norvel");
  EXPECT_EQ(o.theme, shell::theme::dark);
  EXPECT_EQ(o.inner_size, (shell::size{500, 400}));
  EXPECT_EQ(o.position, (shell::position{10, 20}));
  EXPECT_TRUE(o.decorations);
  EXPECT_FALSE(o.transparent);
  EXPECT_TRUE(o.browser_keys);
  EXPECT_TRUE(o.initialization_scripts.empty());
  EXPECT_FALSE(o.user_agent.has_value());
  EXPECT_FALSE(o.on_page_load);
  EXPECT_TRUE(o.on_download);
}

TEST(Popups, AFailedBuildUsesUpItsNumber) {
  harness h;
  auto main = h.setup_and_open_main();
  ASSERT_TRUE(main);
  const auto first = POPUP_COUNTER.load();
  // The failed build takes a number anyway, so the next popup is first + 1.
  h.app().fail_create_window(true);
  EXPECT_EQ(main->request_new_window(u("https://dash.example.test/a")).answer, shell::new_window_response::kind::deny);
  h.app().fail_create_window(false);
  auto r = main->request_new_window(u("https://dash.example.test/b"));
  ASSERT_EQ(r.answer, shell::new_window_response::kind::window);
  EXPECT_EQ(r.created->label(), "popup-" + std::to_string(first + 1));
}

TEST(Permissions, EveryKindIsDenied) {
  harness h;
  auto main = h.setup_and_open_main();
  // Every listed kind, including other, is answered with deny.
  for (auto kind : {shell::permission_kind::camera, shell::permission_kind::microphone, shell::permission_kind::geolocation,
                    shell::permission_kind::notifications, shell::permission_kind::clipboard_read,
                    shell::permission_kind::other})
    EXPECT_EQ(main->request_permission(kind), shell::permission_state::deny);
}

}  // namespace
}  // namespace norvel::test
