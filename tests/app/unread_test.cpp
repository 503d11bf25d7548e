#include <algorithm>
#include <array>

#include "fixture.hpp"
#include "norvel/app/desktop.hpp"
#include "norvel/app/unread.hpp"

namespace norvel::test {
namespace {

using shell::fake::op;

const char* const DASHBOARD_PAGE = "https://dash.example.test/app/inbox";

std::uint8_t alpha_at(const shell::image& img, std::uint32_t x, std::uint32_t y) {
  return img.rgba[(std::size_t{y} * img.width + x) * 4 + 3];
}

TEST(Badge, ImageMatchesItsDefinition) {
  const auto& img = badge_image();
  ASSERT_EQ(img.width, 16u);
  ASSERT_EQ(img.height, 16u);
  ASSERT_EQ(img.rgba.size(), 1024u);
  const struct {
    std::uint32_t row;
    std::array<std::uint8_t, 16> alphas;
  } rows[] = {
      {0, {}},
      {1, {0, 0, 0, 0, 30, 137, 211, 250, 250, 211, 137, 30, 0, 0, 0, 0}},
      {2, {0, 0, 0, 100, 250, 255, 255, 255, 255, 255, 255, 250, 100, 0, 0, 0}},
      {14, {0, 0, 0, 0, 30, 137, 211, 250, 250, 211, 137, 30, 0, 0, 0, 0}},
      {15, {}},
  };
  for (const auto& r : rows) {
    for (std::uint32_t x = 0; x < 16; ++x) EXPECT_EQ(alpha_at(img, x, r.row), r.alphas[x]) << "row " << r.row << " column " << x;
  }
  int visible = 0;
  for (std::uint32_t y = 0; y < 16; ++y) {
    EXPECT_EQ(alpha_at(img, 0, y), 0) << y;
    EXPECT_EQ(alpha_at(img, 15, y), 0) << y;
    for (std::uint32_t x = 0; x < 16; ++x) {
      const std::uint8_t* px = &img.rgba[(std::size_t{y} * 16 + x) * 4];
      EXPECT_EQ(px[0], 0xDC);
      EXPECT_EQ(px[1], 0x26);
      EXPECT_EQ(px[2], 0x26);
      EXPECT_EQ(px[3], alpha_at(img, 15 - x, y));
      EXPECT_EQ(px[3], alpha_at(img, x, 15 - y));
      if (px[3] != 0) ++visible;
    }
  }
  EXPECT_EQ(visible, 172);
}

struct unread_harness : harness {
  unread_harness() { main = setup_and_open_main(); }
  void report(std::uint32_t count, const std::string& href = "/support?ticket=7") {
    auto r = app().invoke_from_page(main, "set_unread", {{"count", count}, {"href", href}}, u(DASHBOARD_PAGE));
    ASSERT_TRUE(app().pump_until([&] { return r->settled(); }));
    EXPECT_TRUE(r->resolved());
    EXPECT_TRUE(r->value().is_null());
  }
  std::size_t shown() const { return app_->fake_notifier().notifications().size(); }
  std::shared_ptr<shell::fake::window> main;
};

// One report: the count, how the window stands, and whether the report must notify.
struct step {
  std::uint32_t count;
  bool foreground = false;
  bool minimized = false;
  bool notifies = false;
  bool login_before = false;  // the main window loads /login first
};

TEST(SetUnread, NotifiesOnlyForARisingCountOutOfSight) {
  const struct {
    const char* name;
    std::vector<step> steps;
  } cases[] = {
      {"first report is silent", {{5}}},
      {"first report of zero is silent", {{0}}},
      {"same count", {{3}, {3}}},
      {"rising out of sight", {{3}, {4, false, false, true}}},
      {"falling", {{4}, {2}}},
      {"zero after a count", {{4}, {0}}},
      {"rising from zero", {{0}, {1, false, false, true}}},
      {"in front and not minimized", {{3}, {4, true, false, false}}},
      {"in front but minimized", {{3}, {4, true, true, true}}},
      {"minimized, not in front", {{3}, {4, false, true, true}}},
      {"after the login page", {{3}, {9, false, false, false, true}, {10, false, false, true}}},
      {"each rise notifies", {{1}, {2, false, false, true}, {2}, {7, false, false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unread_harness h;
    int attention = 0;
    std::size_t shown = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.count);
      if (s.login_before) h.main->fire_page_load(shell::page_load_event::kind::finished, u("https://dash.example.test/login"));
      h.main->set_foreground(s.foreground);
      h.main->set_minimized(s.minimized);
      h.report(s.count);
      if (s.notifies) {
        ++attention;
        ++shown;
      }
      EXPECT_EQ(h.main->attention_requests(), attention);
      ASSERT_EQ(h.shown(), shown);
      EXPECT_EQ(h.app().state<Desktop>().unread_count.with([](auto& v) { return v; }), s.count);
      const auto icons = h.main->overlay_icons();
      ASSERT_FALSE(icons.empty());
      if (s.count > 0) {
        EXPECT_EQ(icons.back(), badge_image());
      } else {
        EXPECT_FALSE(icons.back());
      }
    }
  }
}

TEST(SetUnread, StepsRunInOrderAndTheMessageFollowsTheDashboardLanguage) {
  const struct {
    std::vector<shell::cookie> cookies;
    const char* body;
  } cases[] = {
      {{ck("v2.locale", "en")}, "12 unread support messages"},
      {{ck("v2.locale", "id")}, "12 pesan dukungan belum dibaca"},
      {{}, "12 pesan dukungan belum dibaca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    unread_harness h;
    h.main->set_cookies(c.cookies);
    h.report(9);
    const auto before = h.main->calls().size();
    h.report(12);
    const auto notes = h.app().fake_notifier().notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].title, "Norvel");
    EXPECT_EQ(notes[0].body, c.body);
    const auto calls = h.main->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + std::ptrdiff_t(before), calls.end()),
              (std::vector<std::string>{"set_overlay_icon", "is_foreground", "request_user_attention", "cookies"}));
  }
}

TEST(SetUnread, WindowAndNotificationFailuresAreIgnored) {
  const struct {
    const char* name;
    std::vector<op> failing;
    bool foreground;
    bool notifier_fails;
    bool notifies;
  } cases[] = {
      {"overlay icon", {op::set_overlay_icon}, false, false, true},
      {"attention", {op::request_user_attention}, false, false, true},
      {"cookies", {op::cookies}, false, false, true},
      {"foreground unknown: not in front", {op::is_foreground}, true, false, true},
      {"minimized unknown: not in front", {op::is_minimized}, true, false, true},
      {"notification refused", {}, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unread_harness h;
    h.main->set_cookies({ck("v2.locale", "en")});
    h.main->set_foreground(c.foreground);
    h.main->set_minimized(false);
    for (auto o : c.failing) h.main->fail(o);
    h.app().fake_notifier().fail(c.notifier_fails);
    h.report(1);
    h.report(2);
    EXPECT_EQ(h.app().state<Desktop>().unread_count.with([](auto& v) { return v; }), 2u);
    EXPECT_EQ(h.shown(), c.notifies ? 1u : 0u);
  }
}

TEST(NotificationClick, BringsTheWindowForwardAndFollowsOnlyDashboardLinks) {
  // DESKTOP_URL is https://dash.example.test/app/ for these tests.
  const struct {
    const char* href;
    const char* opens;  // nullptr: nothing opened
  } cases[] = {
      {"", "https://dash.example.test/app/"},
      {"/support?ticket=7&tab=open", "https://dash.example.test/support?ticket=7&tab=open"},
      {"inbox?x=1#m3", "https://dash.example.test/app/inbox?x=1#m3"},
      {"https://dash.example.test:443/orders", "https://dash.example.test/orders"},
      {"//dash.example.test/x", "https://dash.example.test/x"},
      {"https://elsewhere.example.test/support", nullptr},
      {"http://dash.example.test/support", nullptr},
      {"https://dash.example.test:8443/support", nullptr},
      {"mailto:help@dash.example.test", nullptr},
      {"javascript:alert(1)", nullptr},
      {"https://[broken/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    unread_harness h;
    h.report(1, c.href);
    h.main->set_minimized(true);
    h.main->set_visible(false);
    h.report(2, c.href);
    const auto notes = h.app().fake_notifier().notifications();
    ASSERT_EQ(notes.size(), 1u);
    const auto navigations_before = h.main->navigations().size();
    // The click may come on any thread.
    std::thread(notes[0].on_click).join();
    EXPECT_FALSE(h.main->minimized());
    EXPECT_TRUE(h.main->visible());
    EXPECT_TRUE(h.main->focused_requested());
    const auto navigations = h.main->navigations();
    if (c.opens) {
      ASSERT_EQ(navigations.size(), navigations_before + 1);
      EXPECT_EQ(navigations.back().href(), c.opens);
    } else {
      EXPECT_EQ(navigations.size(), navigations_before);
    }
  }
}

// The user closed the main window while other windows kept the application running: a click on
// its notification leaves the closed window alone and opens the main window again, on the link
// when it lies on the dashboard, else on the remembered page.
TEST(NotificationClick, AfterTheWindowIsGoneOpensTheMainWindowAgain) {
  const struct {
    const char* href;
    const char* opens;
  } cases[] = {
      {"/support?ticket=7", "https://dash.example.test/support?ticket=7"},
      {"https://elsewhere.example.test/support", "https://dash.example.test/orders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    unread_harness h;
    h.report(1, c.href);
    h.report(2, c.href);
    const auto notes = h.app().fake_notifier().notifications();
    ASSERT_EQ(notes.size(), 1u);
    const auto navigations_before = h.main->navigations().size();
    h.main->set_url(u("https://dash.example.test/orders"));
    h.main->set_minimized(true);
    ASSERT_TRUE(h.main->close());
    ASSERT_TRUE(h.app().pump_until([&] { return h.main->closed(); }));
    std::thread(notes[0].on_click).join();
    ASSERT_TRUE(h.app().pump_until([&] { return h.app().fake_window("main") != nullptr; }));
    auto again = h.app().fake_window("main");
    EXPECT_EQ(h.app().created().back().url.value, c.opens);
    EXPECT_TRUE(again->focused_requested());
    EXPECT_TRUE(again->navigations().empty());
    EXPECT_EQ(h.main->navigations().size(), navigations_before);
    EXPECT_TRUE(h.main->minimized());
  }
}

}  // namespace
}  // namespace norvel::test
