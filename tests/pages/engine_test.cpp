// The embedded pages in a real web engine (WebKitGTK under a display): the offline page's texts in
// both languages, its window-button and drag-region markup, its reload (the failed address at
// once, in its place; nothing for addresses it must not try, and nothing of its own otherwise),
// and the splash page's layout.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace {

using namespace std::chrono_literals;
using pages_test::page_window;
using pages_test::recording_server;

// The offline page's own address for a given query (the pages origin is shared by all tests).
class OfflinePage : public ::testing::Test {
 protected:
  // One origin serves every test in a suite. It is created before the suite's first test and
  // deleted after its last, and SplashPage, being its own suite, gets its own.
  static void SetUpTestSuite() { origin_ = new pages_test::pages_origin(); }
  static void TearDownTestSuite() {
    delete origin_;
    origin_ = nullptr;
  }
  // `query` includes its leading "?" or is empty.
  static std::string offline(const std::string& query) { return origin_->url("/offline.html" + query); }
  static std::string splash() { return origin_->url("/splash.html"); }
  // Expressions are passed through JSON.stringify so that any value comes back as text. A failed
  // eval records a failure and returns null JSON, so the comparison that follows fails instead of
  // the test crashing.
  nlohmann::json json(page_window& w, const std::string& expression) {
    const auto text = w.eval("JSON.stringify(" + expression + ")");
    EXPECT_TRUE(text.has_value()) << expression;
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
  }

  static pages_test::pages_origin* origin_;
};
// The static member's out-of-class definition, null until the suite is set up.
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
  // Only exactly "en" selects English. Other case, an extra character, an empty value, unknown
  // codes and `constructor` fall back to Indonesian, and a `to` before `lang` does not change the
  // choice. One window is reused for every load.
  for (const row r : {row{"", indonesian}, row{"?lang=en", english}, row{"?lang=id", indonesian},
                      row{"?lang=EN", indonesian}, row{"?lang=fr", indonesian}, row{"?lang=", indonesian},
                      row{"?lang=en+", indonesian}, row{"?lang=constructor", indonesian},
                      row{"?to=file%3A%2F%2F%2Fetc%2Fhosts&lang=en", english}}) {
    SCOPED_TRACE(r.query);
    ASSERT_TRUE(w.load(offline(r.query)));
    // Each button's aria-label and title must carry the same localised word.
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
  // `region` looks at the nearest element carrying data-app-region, so a button inside the header
  // reports its own value rather than the header's.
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
  // The bar spans the full 800-pixel width at a height of 32, the same height as the buttons.
  EXPECT_EQ(seen["header_box"], nlohmann::json({0, 0, 800, 32}));
  EXPECT_EQ(seen["header_colour"], "rgb(220, 38, 38)");
  EXPECT_EQ(seen["buttons"], nlohmann::json({"no-drag", "no-drag", "no-drag"}));
  // Three 36 × 32 buttons at the right end of the bar, 4 pixels from the edge.
  EXPECT_EQ(seen["button_boxes"], nlohmann::json({{688, 0, 36, 32}, {724, 0, 36, 32}, {760, 0, 36, 32}}));
  EXPECT_EQ(seen["handlers"], nlohmann::json({"norvelDesktop.minimizeWindow()", "norvelDesktop.toggleMaximizeWindow()",
                                              "norvelDesktop.closeWindow()"}));
  EXPECT_EQ(seen["icons"], nlohmann::json({{"10", "10", "currentColor"}, {"10", "10", "currentColor"},
                                           {"10", "10", "currentColor"}}));
  // The title sits outside any region, so the main content is neither a drag region nor marked
  // no-drag.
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
    // The pointer goes to the button's centre. For example, the first box {688, 0, 36, 32} gives
    // (706, 16).
    w.move_pointer_to(box[0].get<int>() + box[2].get<int>() / 2, box[1].get<int>() + box[3].get<int>() / 2);
    // Pointer events arrive asynchronously, so the test waits for :hover instead of reading the
    // style at once.
    ASSERT_TRUE(pages_test::run_until([&] { return w.eval(button + ".matches(':hover')").value_or("") == "true"; }, 10s));
    EXPECT_EQ(json(w, "getComputedStyle(" + button + ").backgroundColor"), r.colour);
    // Exactly one button may be lit at a time, so moving between buttons must clear the previous
    // one.
    EXPECT_EQ(json(w, "[...document.querySelectorAll('nav button')].filter(b => b.matches(':hover')).length"), 1);
  }
  // Over the bar itself, no button is lit.
  w.move_pointer_to(100, 16);
  ASSERT_TRUE(pages_test::run_until([&] { return w.eval("document.querySelector('header').matches(':hover')").value_or("") == "true"; }, 10s));
  EXPECT_EQ(json(w, "[...document.querySelectorAll('nav button')].map(b => getComputedStyle(b).backgroundColor)"),
            nlohmann::json({"rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"}));
}

// The page itself tries nothing (the application brings the failed page back): it stays as it is
// and loads nothing after itself, whatever its `to`; the server of an http address never hears of
// it.
TEST_F(OfflinePage, LoadsNothingAfterItself) {
  // The server answers 200 so that any request the page did make would be visible in its log.
  recording_server target(recording_server::mode::answer, 200);
  // The address without its scheme, used below for scheme-less and protocol-relative forms of
  // `to`.
  const auto host = target.origin().substr(std::string("http://").size());  // 127.0.0.1:port
  page_window w(800, 600);
  for (const std::string& to : std::vector<std::string>{"", target.origin() + "/orders?tab=2", "file:///etc/hosts",
                               "not an address", host + "/x", "//" + host + "/x", "ftp://" + host + "/x",
                               "javascript:fetch('" + target.origin() + "/js')", "data:text/html,x", "http://"}) {
    SCOPED_TRACE(to);
    // An empty `to` leaves the parameter out entirely instead of sending it empty.
    const auto query = to.empty() ? std::string("?lang=en") : "?to=" + pages_test::form_encode(to) + "&lang=en";
    ASSERT_TRUE(w.load(offline(query)));
    // Resources loaded by the page itself are counted first, so only later loads make the counts
    // differ.
    const auto resources_after_load = w.resources().size();
    pages_test::run_for(2600ms);  // past the moment a page of its own would have tried
    EXPECT_EQ(w.uri(), offline(query));
    EXPECT_EQ(w.resources().size(), resources_after_load);
    EXPECT_EQ(json(w, "document.querySelector('main strong').textContent"), "No internet connection");
  }
  // Checked once after the loop, so no value of `to` in any iteration may have reached the server.
  EXPECT_TRUE(target.requests().empty());
}

// Reloading the offline page (the browser's reload key) tries its http or https address at once,
// in its place: no way back to the offline page is left. Other addresses keep the page.
TEST_F(OfflinePage, ReloadTriesTheAddressAtOnce) {
  // The reload behaves the same whether the target answers 404 or 200.
  for (const int status : {404, 200}) {
    SCOPED_TRACE(status);
    recording_server target(recording_server::mode::answer, status);
    const auto to = target.origin() + "/orders?tab=2";
    page_window w(800, 600);
    ASSERT_TRUE(w.load(offline("?to=" + pages_test::form_encode(to) + "&lang=en")));
    webkit_web_view_reload(w.view());
    ASSERT_TRUE(pages_test::run_until([&] { return w.uri() == to && !webkit_web_view_is_loading(w.view()); }, 15s));
    const auto requests = target.requests();
    // Exactly one GET, carrying the path and query decoded from `to`, shows the reload went
    // straight to the address.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/orders?tab=2");
    EXPECT_EQ(json(w, "document.title"), "target");
    // The offline page was replaced in the history instead of being pushed behind the target.
    EXPECT_FALSE(webkit_web_view_can_go_back(w.view()));
  }
  page_window w(800, 600);
  const auto query = "?to=" + pages_test::form_encode("file:///etc/hosts") + "&lang=en";
  ASSERT_TRUE(w.load(offline(query)));
  webkit_web_view_reload(w.view());
  ASSERT_TRUE(pages_test::run_until([&] { return !webkit_web_view_is_loading(w.view()); }, 15s));
  // After loading settles, a short extra wait gives a late navigation the chance to appear before
  // the address is checked.
  pages_test::run_for(500ms);
  EXPECT_EQ(w.uri(), offline(query));
}

TEST_F(SplashPage, PictureNameAndStatusLineStandInOneColumn) {
  page_window w(280, 280);
  ASSERT_TRUE(w.load(splash()));
  // Measuring waits until the image has loaded, so its natural size is known.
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
  // The 256 × 256 picture is drawn at 64 × 64.
  EXPECT_EQ(empty["img"][2], 64);
  EXPECT_EQ(empty["img"][3], 64);
  // Example: a left edge of 108 plus half the 64-pixel width gives 140, half of the 280-pixel
  // window.
  EXPECT_DOUBLE_EQ(empty["img"][0].get<double>() + 32, 140);  // centred in the 280-pixel window
  // The name's top must be 12 pixels below the picture's bottom, within half a pixel.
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
  // Listing tests needs no display, so GTK is only initialised when tests will actually run.
  // Without a display, the run ends with status 1.
  if (!::testing::GTEST_FLAG(list_tests) && !gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under scripts/with-display.sh\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
