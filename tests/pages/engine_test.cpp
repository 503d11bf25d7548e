// The embedded pages in a real web engine (WebKitGTK under a display): the offline page's texts in
// both languages, its window-button and drag-region markup, its return to the failed address
// (timing, one request at a time, replacement without a history entry, nothing for addresses it
// must not try), and the splash page's layout.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace {

using namespace std::chrono_literals;
using pages_test::page_window;
using pages_test::recording_server;

double seconds(pages_test::clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Whether a request head carries a header field (name and value, compared without case).
bool has_field(std::string head, const std::string& field) {
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.find("\r\n" + field + "\r\n") != std::string::npos ||
         head.ends_with("\r\n" + field);
}

// The offline page's own address for a given query (the pages origin is shared by all tests).
class OfflinePage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { origin_ = new pages_test::pages_origin(); }
  static void TearDownTestSuite() {
    delete origin_;
    origin_ = nullptr;
  }
  static std::string offline(const std::string& query) { return origin_->url("/offline.html" + query); }
  static std::string splash() { return origin_->url("/splash.html"); }
  // The first attempt goes out 2 s after the page's script has run, so after the page was served
  // and no later than a few seconds after it finished loading.
  static void expect_first_attempt_timing(pages_test::clock::time_point arrived, pages_test::clock::time_point loaded) {
    EXPECT_GE(seconds(arrived - *origin_->last_served("/offline.html")), 2.0);
    EXPECT_LE(seconds(arrived - loaded), 6.0);
  }

  nlohmann::json json(page_window& w, const std::string& expression) {
    const auto text = w.eval("JSON.stringify(" + expression + ")");
    EXPECT_TRUE(text.has_value()) << expression;
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
  }

  static pages_test::pages_origin* origin_;
};
pages_test::pages_origin* OfflinePage::origin_ = nullptr;

using SplashPage = OfflinePage;

TEST_F(OfflinePage, TextsFollowTheLanguageOfTheQuery) {
  const nlohmann::json indonesian = {
      {"header", "Offline"},
      {"title", "Tidak ada koneksi internet"},
      {"body", "Halaman akan muncul lagi saat koneksi kembali."},
      {"buttons", nlohmann::json::array({{"Minimalkan", "Minimalkan"}, {"Maksimalkan", "Maksimalkan"}, {"Tutup", "Tutup"}})},
  };
  const nlohmann::json english = {
      {"header", "Offline"},
      {"title", "No internet connection"},
      {"body", "The page will come back once you are online."},
      {"buttons", nlohmann::json::array({{"Minimize", "Minimize"}, {"Maximize", "Maximize"}, {"Close", "Close"}})},
  };
  struct row {
    const char* query;
    const nlohmann::json& texts;
  };
  page_window w(800, 600);
  for (const row r : {row{"", indonesian}, row{"?lang=en", english}, row{"?lang=id", indonesian},
                      row{"?lang=EN", indonesian}, row{"?lang=fr", indonesian}, row{"?lang=", indonesian},
                      row{"?lang=en+", indonesian}, row{"?lang=constructor", indonesian},
                      row{"?to=file%3A%2F%2F%2Fetc%2Fhosts&lang=en", english}}) {
    SCOPED_TRACE(r.query);
    ASSERT_TRUE(w.load(offline(r.query)));
    const auto seen = json(w, R"({
        header: document.querySelector('header').textContent,
        title: document.querySelector('main strong').textContent,
        body: document.querySelector('main p').textContent,
        buttons: [...document.querySelectorAll('nav button')].map(b => [b.getAttribute('aria-label'), b.title]),
      })");
    EXPECT_EQ(seen, r.texts);
    EXPECT_EQ(json(w, "document.title"), "Norvel");
  }
}

TEST_F(OfflinePage, HeaderIsTheDragRegionAndTheButtonsAreNot) {
  page_window w(800, 600);
  ASSERT_TRUE(w.load(offline("?lang=en")));
  const auto seen = json(w, R"((() => {
      const region = e => e.closest('[data-app-region]')?.dataset.appRegion ?? null;
      const box = e => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
      const header = document.querySelector('header');
      const buttons = [...document.querySelectorAll('nav button')];
      return {
        header: region(header),
        header_box: box(header),
        header_colour: getComputedStyle(header).backgroundColor,
        buttons: buttons.map(region),
        button_boxes: buttons.map(box),
        handlers: buttons.map(b => b.getAttribute('onclick')),
        icons: buttons.map(b => [b.querySelector('svg').getAttribute('width'), b.querySelector('svg').getAttribute('height'),
                                 b.querySelector('svg').getAttribute('stroke')]),
        title_region: region(document.querySelector('main strong')),
      };
    })())");
  EXPECT_EQ(seen["header"], "drag");
  EXPECT_EQ(seen["header_box"], nlohmann::json({0, 0, 800, 32}));
  EXPECT_EQ(seen["header_colour"], "rgb(220, 38, 38)");
  EXPECT_EQ(seen["buttons"], nlohmann::json({"no-drag", "no-drag", "no-drag"}));
  // Three 36 × 32 buttons at the right end of the bar, 4 pixels from the edge.
  EXPECT_EQ(seen["button_boxes"], nlohmann::json({{688, 0, 36, 32}, {724, 0, 36, 32}, {760, 0, 36, 32}}));
  EXPECT_EQ(seen["handlers"], nlohmann::json({"norvelDesktop.minimizeWindow()", "norvelDesktop.toggleMaximizeWindow()",
                                              "norvelDesktop.closeWindow()"}));
  EXPECT_EQ(seen["icons"], nlohmann::json({{"10", "10", "currentColor"}, {"10", "10", "currentColor"},
                                           {"10", "10", "currentColor"}}));
  EXPECT_EQ(seen["title_region"], nullptr);
}

TEST_F(OfflinePage, HoveredButtonsGetTheirOverlay) {
  page_window w(800, 600);
  ASSERT_TRUE(w.load(offline("?lang=en")));
  struct row {
    int index;
    const char* colour;
  };
  for (const row r : {row{0, "rgba(255, 255, 255, 0.16)"}, row{1, "rgba(255, 255, 255, 0.16)"},
                      row{2, "rgb(153, 27, 27)"}}) {
    SCOPED_TRACE(r.index);
    const auto button = "document.querySelectorAll('nav button')[" + std::to_string(r.index) + "]";
    const auto box = json(w, "(r => [r.left, r.top, r.width, r.height])(" + button + ".getBoundingClientRect())");
    w.move_pointer_to(box[0].get<int>() + box[2].get<int>() / 2, box[1].get<int>() + box[3].get<int>() / 2);
    ASSERT_TRUE(pages_test::run_until([&] { return w.eval(button + ".matches(':hover')").value_or("") == "true"; }, 10s));
    EXPECT_EQ(json(w, "getComputedStyle(" + button + ").backgroundColor"), r.colour);
    EXPECT_EQ(json(w, "[...document.querySelectorAll('nav button')].filter(b => b.matches(':hover')).length"), 1);
  }
  // Over the bar itself, no button is lit.
  w.move_pointer_to(100, 16);
  ASSERT_TRUE(pages_test::run_until([&] { return w.eval("document.querySelector('header').matches(':hover')").value_or("") == "true"; }, 10s));
  EXPECT_EQ(json(w, "[...document.querySelectorAll('nav button')].map(b => getComputedStyle(b).backgroundColor)"),
            nlohmann::json({"rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"}));
}

// Addresses the page must never try: it stays as it is and loads nothing after itself.
TEST_F(OfflinePage, NoRequestForAnAddressThatIsNotHttp) {
  recording_server target(recording_server::mode::answer, 200);
  const auto host = target.origin().substr(std::string("http://").size());  // 127.0.0.1:port
  page_window w(800, 600);
  for (const std::string& to : std::vector<std::string>{"", "file:///etc/hosts", "not an address", host + "/x", "//" + host + "/x",
                               "ftp://" + host + "/x", "javascript:fetch('" +
                               target.origin() + "/js')", "data:text/html,x", "http://"}) {
    SCOPED_TRACE(to);
    const auto query = to.empty() ? std::string("?lang=en") : "?to=" + pages_test::form_encode(to) + "&lang=en";
    ASSERT_TRUE(w.load(offline(query)));
    const auto resources_after_load = w.resources().size();
    pages_test::run_for(2600ms);  // past the moment the first attempt would go out
    EXPECT_EQ(w.uri(), offline(query));
    EXPECT_EQ(w.resources().size(), resources_after_load);
    EXPECT_EQ(json(w, "document.querySelector('main strong').textContent"), "No internet connection");
  }
  EXPECT_TRUE(target.requests().empty());
}

// A server that answers, whatever the status: the page gives way to the address after about two
// seconds, with one HEAD request, and leaves no way back to itself.
TEST_F(OfflinePage, AnyAnswerReplacesThePageWithTheAddress) {
  for (const int status : {404, 500, 200}) {
    SCOPED_TRACE(status);
    recording_server target(recording_server::mode::answer, status);
    const auto to = target.origin() + "/orders?tab=2";
    page_window w(800, 600);
    ASSERT_TRUE(w.load(offline("?to=" + pages_test::form_encode(to) + "&lang=en")));
    const auto loaded = pages_test::clock::now();
    ASSERT_TRUE(pages_test::run_until([&] { return w.uri() == to && !webkit_web_view_is_loading(w.view()); }, 15s));
    const auto requests = target.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].target, "/orders?tab=2");
    expect_first_attempt_timing(requests[0].arrived, loaded);
    // Sent in no-cors mode, past every cache.
    EXPECT_TRUE(has_field(requests[0].head, "sec-fetch-mode: no-cors")) << requests[0].head;
    EXPECT_TRUE(has_field(requests[0].head, "cache-control: no-cache")) << requests[0].head;
    EXPECT_EQ(requests[1].method, "GET");  // the page itself, once
    EXPECT_EQ(target.count("HEAD"), 1u);
    EXPECT_EQ(json(w, "document.title"), "target");
    EXPECT_FALSE(webkit_web_view_can_go_back(w.view()));
    EXPECT_EQ(webkit_back_forward_list_get_length(webkit_web_view_get_back_forward_list(w.view())), 1u);
  }
}

// A server that takes the request but never answers it: nothing happens for 2 s, the request is
// abandoned after 10 s, and the next one goes out 2 s later, never beside the first.
TEST_F(OfflinePage, RefusedRequestsAreRetriedEveryTwoSecondsOneAtATime) {
  recording_server target(recording_server::mode::drop);
  const auto to = target.origin() + "/";
  page_window w(800, 600);
  ASSERT_TRUE(w.load(offline("?to=" + pages_test::form_encode(to))));
  const auto loaded = pages_test::clock::now();
  ASSERT_TRUE(pages_test::run_until([&] { return target.requests().size() >= 4; }, 30s));
  const auto requests = target.requests();
  expect_first_attempt_timing(requests[0].arrived, loaded);
  // The engine reports each attempt as a resource load (the no-request test relies on that).
  EXPECT_GE(std::count(w.resources().begin(), w.resources().end(), to), 3);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, "HEAD");
    EXPECT_EQ(requests[i].target, "/");
    if (i > 0) {
      EXPECT_GE(seconds(requests[i].arrived - requests[i - 1].arrived), 1.8);
      EXPECT_LE(seconds(requests[i].arrived - requests[i - 1].arrived), 6.0);
    }
  }
  EXPECT_EQ(target.max_in_flight(), 1u);
  EXPECT_EQ(w.uri(), offline("?to=" + pages_test::form_encode(to)));
  EXPECT_EQ(json(w, "document.querySelector('main strong').textContent"), "Tidak ada koneksi internet");
}

TEST_F(OfflinePage, UnansweredRequestIsAbandonedAfterTenSecondsThenTriedAgain) {
  recording_server target(recording_server::mode::hold);
  const auto to = target.origin() + "/slow";
  page_window w(800, 600);
  ASSERT_TRUE(w.load(offline("?to=" + pages_test::form_encode(to) + "&lang=en")));
  ASSERT_TRUE(pages_test::run_until([&] { return target.requests().size() >= 2; }, 40s));
  const auto requests = target.requests();
  const double gap = seconds(requests[1].arrived - requests[0].arrived);
  EXPECT_GE(gap, 11.5);  // 10 s time-out, then 2 s wait
  EXPECT_LE(gap, 16.0);
  EXPECT_EQ(requests[1].method, "HEAD");
  EXPECT_EQ(target.max_in_flight(), 1u);
  ASSERT_TRUE(requests[0].ended.has_value()) << "the first request was never abandoned";
  EXPECT_LE(seconds(*requests[0].ended - requests[0].arrived), 11.0);
  EXPECT_EQ(w.uri(), offline("?to=" + pages_test::form_encode(to) + "&lang=en"));
}

TEST_F(SplashPage, PictureNameAndStatusLineStandInOneColumn) {
  page_window w(280, 280);
  ASSERT_TRUE(w.load(splash()));
  ASSERT_TRUE(pages_test::run_until(
      [&] { return w.eval("document.querySelector('img').complete").value_or("") == "true"; }, 10s));
  const std::string measure = R"((() => {
      const box = e => { const r = document.querySelector(e).getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
      const img = document.querySelector('img');
      return { img: box('img'), name: box('strong'), status: box('#status'), natural: [img.naturalWidth, img.naturalHeight],
               status_text: document.getElementById('status').textContent, region: document.body.dataset.appRegion,
               background: getComputedStyle(document.body).backgroundColor };
    })())";
  const auto empty = json(w, measure);
  EXPECT_EQ(empty["status_text"], "");
  EXPECT_EQ(empty["region"], "drag");
  EXPECT_EQ(empty["background"], "rgb(10, 10, 10)");
  EXPECT_EQ(empty["natural"], nlohmann::json({256, 256}));
  EXPECT_EQ(empty["img"][2], 64);
  EXPECT_EQ(empty["img"][3], 64);
  EXPECT_DOUBLE_EQ(empty["img"][0].get<double>() + 32, 140);  // centred in the 280-pixel window
  EXPECT_NEAR(empty["name"][1].get<double>() - (empty["img"][1].get<double>() + 64), 12, 0.5);
  EXPECT_GT(empty["status"][3].get<double>(), 15);

  // The status line as the start-up update writes it.
  ASSERT_TRUE(w.eval("document.getElementById('status').textContent = \"Checking for updates\u2026\"").has_value());
  const auto filled = json(w, measure);
  EXPECT_EQ(filled["status_text"], "Checking for updates\u2026");
  EXPECT_EQ(filled["status"][3], empty["status"][3]);  // the empty line already had the height of one line
  EXPECT_EQ(filled["img"], empty["img"]);
  EXPECT_EQ(filled["name"], empty["name"]);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!::testing::GTEST_FLAG(list_tests) && !gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under scripts/with-display.sh\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
