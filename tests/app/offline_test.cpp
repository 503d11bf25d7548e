#include "fixture.hpp"
#include "norvel/app/offline.hpp"

namespace norvel::test {
namespace {

TEST(Offline, DecisionForEveryCombination) {
  const auto dashboard_page = u("https://dash.example.test/orders");
  const auto pages_page = u("http://127.0.0.1:41234/offline.html?to=x");
  const int statuses[] = {0, 6, 7, 9, 10, 12, 13, 14, 16};
  const int http_codes[] = {0, 200, 404, 500};
  for (bool success : {false, true}) {
    for (int status : statuses) {
      for (int code : http_codes) {
        for (const auto* page : {&dashboard_page, &pages_page}) {
          const bool expected = !success && status != 9 && status != 14 && code == 0 && page == &dashboard_page;
          EXPECT_EQ(needs_offline_page({success, status, code}, *page), expected)
              << "success=" << success << " status=" << status << " code=" << code << " page=" << page->href();
        }
      }
    }
  }
}

TEST(Offline, AddressCarriesTheFailedPageAndLanguage) {
  auto a = offline_address(u("https://example.test/orders?tab=2"), "en");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->href(), "http://127.0.0.1:41234/offline.html?to=https%3A%2F%2Fexample.test%2Forders%3Ftab%3D2&lang=en");
  auto b = offline_address(u("https://dash.example.test/a b/\xC3\xA9"), "id");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->href(), "http://127.0.0.1:41234/offline.html?to=https%3A%2F%2Fdash.example.test%2Fa%2520b%2F%25C3%25A9&lang=id");
}

struct completed_case {
  const char* name;
  std::vector<shell::cookie> cookies;
  bool cookies_fail;
  const char* lang;
};

TEST(Offline, UnansweredLoadOpensTheOfflinePageInTheCookieLanguage) {
  const completed_case cases[] = {
      {"english cookie", {ck("v2.locale", "en")}, false, "en"},
      {"no cookie", {}, false, "id"},
      {"cookie store fails", {ck("v2.locale", "en")}, true, "id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    auto main = h.setup_and_open_main();
    ASSERT_TRUE(main);
    main->set_cookies(c.cookies);
    main->fail(shell::fake::op::cookies, c.cookies_fail);
    main->set_url(u("https://dash.example.test/orders"));
    main->complete_navigation({false, shell::web_error::host_name_not_resolved, 0});
    ASSERT_TRUE(h.app().pump_until([&] { return !main->navigations().empty(); }));
    const auto navs = main->navigations();
    ASSERT_EQ(navs.size(), 1u);
    EXPECT_EQ(navs[0].href(), std::string("http://127.0.0.1:41234/offline.html?to=https%3A%2F%2Fdash.example.test%2Forders&lang=") + c.lang);
  }
}

TEST(Offline, AnsweredCanceledOrLocalLoadsDoNothing) {
  harness h;
  auto main = h.setup_and_open_main();
  ASSERT_TRUE(main);
  main->set_url(u("https://dash.example.test/orders"));
  main->complete_navigation({false, shell::web_error::operation_canceled, 0});
  main->complete_navigation({false, shell::web_error::connection_aborted, 0});
  main->complete_navigation({false, shell::web_error::unknown, 404});
  main->complete_navigation({true, 0, 200});
  main->set_url(u("http://127.0.0.1:41234/offline.html?to=x"));
  main->complete_navigation({false, shell::web_error::cannot_connect, 0});
  // The source cannot be read: nothing either.
  main->set_url(u("https://dash.example.test/orders"));
  main->fail(shell::fake::op::url);
  main->complete_navigation({false, shell::web_error::cannot_connect, 0});
  // Give any (wrongly) started thread time to show itself through the normal pump.
  h.app().pump_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_TRUE(main->navigations().empty());
}

TEST(Offline, PopupsHaveNoFallback) {
  harness h;
  auto main = h.setup_and_open_main();
  auto popup = h.open_popup(*main, "https://dash.example.test/p");
  ASSERT_TRUE(popup);
  popup->set_url(u("https://dash.example.test/p"));
  popup->complete_navigation({false, shell::web_error::cannot_connect, 0});
  h.app().pump_until([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_TRUE(popup->navigations().empty());
}

}  // namespace
}  // namespace norvel::test
