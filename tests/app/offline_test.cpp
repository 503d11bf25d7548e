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

// The main window after a load that got no answer, showing the offline page for `failed`.
struct offline_harness : harness {
  std::shared_ptr<shell::fake::window> main = setup_and_open_main();

  shell::fake::task_runtime& tasks() { return app().fake_tasks(); }
  shell::fake::server_probe& probe() { return app().fake_probe(); }
  void settle() { ASSERT_TRUE(tasks().settle()) << "the tasks did not come to rest"; }
  void advance(std::chrono::steady_clock::duration d) {
    tasks().advance(d);
    settle();
  }
  // The load of `failed` got no answer; the offline page is shown for it.
  void fail_load(std::string_view failed) {
    const auto before = main->navigations().size();
    main->set_url(u(failed));
    main->complete_navigation({false, shell::web_error::cannot_connect, 0});
    ASSERT_TRUE(app().pump_until([&] { return main->navigations().size() > before; }));
    settle();
  }
  std::size_t asked() { return probe().asked().size(); }
};

// The way back keeps the offline page's pace: the first probe 2 s after the page was shown, one at
// a time, each given up after 10 s, the next 2 s after one without an answer; the first answer
// replaces the offline page with the failed address, once.
TEST(Offline, WayBackAsksTheFailedAddressAtItsPaceAndReturnsOnce) {
  using namespace std::chrono_literals;
  offline_harness h;
  const auto failed = u("https://dash.example.test/orders?tab=2");
  h.fail_load(failed.href());
  const auto offline = h.main->navigations().back();
  h.advance(OFFLINE_RETRY_WAIT - 1ms);
  EXPECT_EQ(h.asked(), 0u);
  h.advance(1ms);
  ASSERT_EQ(h.asked(), 1u);
  EXPECT_EQ(h.probe().in_flight(), 1);
  h.advance(PROBE_TIME_LIMIT - 1ms);
  EXPECT_EQ(h.probe().in_flight(), 1);  // still waiting for an answer
  h.advance(1ms);                        // given up: no answer
  EXPECT_EQ(h.probe().in_flight(), 0);
  h.advance(OFFLINE_RETRY_WAIT - 1ms);
  EXPECT_EQ(h.asked(), 1u);
  h.advance(1ms);
  ASSERT_EQ(h.asked(), 2u);
  h.probe().answer(false);  // refused at once
  h.settle();
  h.advance(OFFLINE_RETRY_WAIT);
  ASSERT_EQ(h.asked(), 3u);
  EXPECT_TRUE(h.main->evals().empty());
  h.probe().answer(true);
  h.settle();
  const auto spans = h.probe().spans();
  ASSERT_EQ(spans.size(), 3u);
  for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_EQ(spans[i].first - spans[i - 1].second, OFFLINE_RETRY_WAIT);
  EXPECT_EQ(spans[0].second - spans[0].first, PROBE_TIME_LIMIT);
  for (const auto& a : h.probe().asked()) EXPECT_EQ(a.href(), failed.href());
  EXPECT_EQ(h.probe().most_in_flight(), 1);
  EXPECT_EQ(h.main->evals(), std::vector<std::string>{return_script(offline, failed)});
  // Nothing more is asked once the page has come back.
  h.advance(60s);
  EXPECT_EQ(h.asked(), 3u);
  EXPECT_EQ(h.main->evals().size(), 1u);
}

// The offline page shown again for another address while a probe waits: still one probe at a
// time, and the next one asks the newest address, 2 s after its page was shown at the earliest.
TEST(Offline, ANewerOfflinePageTakesOverTheWayBack) {
  using namespace std::chrono_literals;
  offline_harness h;
  h.fail_load("https://dash.example.test/first");
  h.advance(OFFLINE_RETRY_WAIT);
  ASSERT_EQ(h.asked(), 1u);
  h.fail_load("https://dash.example.test/second");
  const auto offline = h.main->navigations().back();
  h.probe().answer(true);  // the first address answers, but its page is gone
  h.settle();
  EXPECT_TRUE(h.main->evals().empty());
  h.advance(OFFLINE_RETRY_WAIT);
  ASSERT_EQ(h.asked(), 2u);
  EXPECT_EQ(h.probe().asked().back().href(), "https://dash.example.test/second");
  EXPECT_EQ(h.probe().most_in_flight(), 1);
  h.probe().answer(true);
  h.settle();
  ASSERT_EQ(h.main->evals().size(), 1u);
  EXPECT_EQ(h.main->evals().back(), return_script(offline, u("https://dash.example.test/second")));
}

// The offline page for an address that is not http or https never asks anything; a closed main
// window ends the way back.
TEST(Offline, NothingIsAskedForOtherAddressesOrAfterTheWindowCloses) {
  using namespace std::chrono_literals;
  {
    offline_harness h;
    h.fail_load("file:///srv/dashboard/index.html");
    h.advance(60s);
    EXPECT_EQ(h.asked(), 0u);
  }
  offline_harness h;
  h.fail_load("https://dash.example.test/orders");
  h.advance(OFFLINE_RETRY_WAIT);
  ASSERT_EQ(h.asked(), 1u);
  ASSERT_TRUE(h.main->destroy());
  h.probe().answer(false);
  h.settle();
  h.advance(60s);
  EXPECT_EQ(h.asked(), 1u);
}

TEST(Offline, ReturnScriptReplacesOnlyTheOfflinePage) {
  EXPECT_EQ(return_script(u("http://127.0.0.1:41234/offline.html?to=https%3A%2F%2Fd.test%2F&lang=en"),
                          u("https://d.test/")),
            "if (location.href === \"http://127.0.0.1:41234/offline.html?to=https%3A%2F%2Fd.test%2F&lang=en\") "
            "location.replace(\"https://d.test/\")");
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
