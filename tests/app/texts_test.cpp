#include "fixture.hpp"
#include "norvel/app/texts.hpp"

namespace norvel::test {
namespace {

TEST(Texts, Records) {
  EXPECT_EQ(TEXTS_EN.language, "en");
  EXPECT_EQ(TEXTS_ID.language, "id");
  EXPECT_EQ(TEXTS_EN.checking_for_updates, "Checking for updates\xE2\x80\xA6");
  EXPECT_EQ(TEXTS_ID.checking_for_updates, "Memeriksa pembaruan\xE2\x80\xA6");
  EXPECT_EQ(fill_number(TEXTS_EN.downloading_update, 33), "Downloading update 33%");
  EXPECT_EQ(fill_number(TEXTS_ID.unread_messages, 4), "4 pesan dukungan belum dibaca");
  EXPECT_EQ(fill_number("{n}/{n} {x} {n", 12), "12/12 {x} {n");
}

TEST(Texts, CookieRule) {
  using cookies = std::vector<shell::cookie>;
  const struct {
    const char* name;
    cookies answer;
    const UiTexts* want;
  } cases[] = {
      {"none", {}, &TEXTS_ID},
      {"en", {ck("v2.locale", "en")}, &TEXTS_EN},
      {"after others", {ck("session", "x"), ck("v2.locale", "en")}, &TEXTS_EN},
      {"EN", {ck("v2.locale", "EN")}, &TEXTS_ID},
      {"region", {ck("v2.locale", "en-US")}, &TEXTS_ID},
      {"blank", {ck("v2.locale", "en ")}, &TEXTS_ID},
      {"empty", {ck("v2.locale", "")}, &TEXTS_ID},
      {"id", {ck("v2.locale", "id")}, &TEXTS_ID},
      {"first decides", {ck("v2.locale", "id"), ck("v2.locale", "en")}, &TEXTS_ID},
      {"name in other case", {ck("V2.Locale", "en")}, &TEXTS_ID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(&texts_for_cookies(c.answer), c.want);
  }
  EXPECT_EQ(&texts_for_cookies(tl::unexpected(shell::error{shell::errc::window_gone, "gone"})), &TEXTS_ID);
}

TEST(Texts, AsksTheWebViewForTheDashboardCookies) {
  harness h;
  auto main = h.setup_and_open_main();
  main->set_cookies({ck("v2.locale", "en")});
  EXPECT_EQ(&ui_texts(*main), &TEXTS_EN);
  ASSERT_FALSE(main->cookie_requests().empty());
  EXPECT_EQ(main->cookie_requests().back().href(), "https://dash.example.test/app/");
  main->fail(shell::fake::op::cookies);
  EXPECT_EQ(&ui_texts(*main), &TEXTS_ID);
  // From a worker thread as well.
  const UiTexts* seen = nullptr;
  main->fail(shell::fake::op::cookies, false);
  std::thread([&] { seen = &ui_texts(*main); }).join();
  EXPECT_EQ(seen, &TEXTS_EN);
}

}  // namespace
}  // namespace norvel::test
