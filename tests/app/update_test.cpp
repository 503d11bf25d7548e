// The update flow on the fake shell: the clock, the update service and the installer are the
// test's.
#include <algorithm>
#include <fstream>
#include <thread>

#include "fixture.hpp"
#include "norvel/app/bridge.hpp"
#include "norvel/app/desktop.hpp"
#include "norvel/app/texts.hpp"
#include "norvel/app/update.hpp"

namespace norvel::test {
namespace {

using namespace std::chrono_literals;
using kind = shell::page_load_event::kind;

const char* const SPLASH_PAGE = "http://127.0.0.1:41234/splash.html";
const char* const DASHBOARD_PAGE = "https://dash.example.test/orders";
const std::string UPDATE_READY = R"(window.__norvelDesktopEmit?.("update-ready", true))";

// The test context, with a build's own start-up limit when one is given.
shell::context context_with_limit(std::optional<std::chrono::seconds> limit) {
  auto ctx = test_context();
  ctx.config.startup_update_limit = limit;
  return ctx;
}

struct update_harness : harness {
  explicit update_harness(std::vector<std::string> args = {"Norvel"}, bool with_config_dir = true,
                          std::optional<std::chrono::seconds> limit = std::nullopt)
      : harness(std::move(args), with_config_dir, context_with_limit(limit)) {}

  shell::fake::updater& client() { return app().fake_updater(); }
  shell::fake::task_runtime& tasks() { return app().fake_tasks(); }

  // Runs the main thread's closures until every task waits for something only the test can do.
  void settle() {
    for (;;) {
      ASSERT_TRUE(tasks().settle()) << "the tasks did not come to rest";
      if (app().pump() == 0) return;
    }
  }
  void advance(std::chrono::steady_clock::duration d) {
    tasks().advance(d);
    settle();
  }

  // A splash start, English texts on the splash page.
  void start() {
    std::filesystem::create_directories(config_dir());
    ASSERT_TRUE(app().run_setup());
    splash = app().fake_window("splash");
    ASSERT_TRUE(splash);
    splash->set_cookies({ck("v2.locale", "en")});
    settle();
  }
  void load_splash() {
    splash->fire_page_load(kind::finished, u(SPLASH_PAGE));
    settle();
  }
  // A splash start whose check finds `version`; the download is waiting for its first chunk.
  void start_download(const std::string& version = "0.3.0") {
    client().hold_checks(true);
    start();
    load_splash();
    client().answer_check(std::optional<shell::update_description>(offered(version)));
    settle();
  }

  std::shared_ptr<shell::fake::window> main() { return app().fake_window("main"); }
  int mains_created() {
    const auto created = app().created();
    return static_cast<int>(std::count_if(created.begin(), created.end(), [](const auto& o) { return o.label == "main"; }));
  }
  std::optional<std::vector<std::uint8_t>> pending_bytes() {
    return app().state<Desktop>().pending_update.with([](auto& v) -> std::optional<std::vector<std::uint8_t>> {
      if (!v) return std::nullopt;
      return bytes_of(v);
    });
  }
  std::filesystem::path marker() const { return config_dir() / "show-after-update"; }

  std::shared_ptr<shell::fake::window> splash;
};

std::string downloading(std::uint64_t percent) { return status_script(fill_number(TEXTS_EN.downloading_update, percent)); }

TEST(StartupUpdate, StatusScriptIsOneScriptStringAssignment) {
  EXPECT_EQ(status_script(TEXTS_EN.checking_for_updates),
            "document.getElementById('status').textContent = \"Checking for updates\xE2\x80\xA6\"");
  EXPECT_EQ(status_script(fill_number(TEXTS_ID.downloading_update, 7)),
            "document.getElementById('status').textContent = \"Mengunduh pembaruan 7%\"");
  EXPECT_EQ(status_script("a\"b\\c\n\x01"), "document.getElementById('status').textContent = \"a\\\"b\\\\c\\n\\u0001\"");
}

TEST(StartupUpdate, SplashLoadLeavesOnePermit) {
  shell::fake::task_runtime rt;
  const struct {
    const char* name;
    std::vector<kind> events;
    bool released;
  } cases[] = {
      {"finished before the wait", {kind::finished}, true},
      {"finished twice before the wait", {kind::finished, kind::finished}, true},
      {"only started", {kind::started}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = rt.make_notify();
    for (auto e : c.events) on_splash_loaded(loaded, shell::page_load_event{e, u(SPLASH_PAGE)});
    EXPECT_EQ(loaded->wait_until(rt.now()), c.released);
    EXPECT_FALSE(loaded->wait_until(rt.now()));  // one permit at most
  }
}

// Every way the check at start ends without an update opens the main window once, visible, and
// destroys the splash window; nothing is downloaded.
TEST(StartupUpdate, WithoutAnUpdateTheMainWindowOpens) {
  const struct {
    const char* name;
    bool splash_loads;
    std::chrono::seconds answer_after;  // on the test's clock, after the splash page loaded
    std::optional<shell::result<std::optional<shell::update_description>>> answer;  // nullopt: none in time
    int checks;
    std::optional<std::chrono::seconds> build_limit = std::nullopt;  // a test build's own limit
  } cases[] = {
      {"no update after 2 s", true, 2s, std::optional<shell::update_description>{}, 1},
      {"the check fails", true, 1s, shell::fail(shell::errc::platform, "unreachable"), 1},
      {"no answer within 8 s", true, 8s, std::nullopt, 1},
      {"the splash page never loads", false, 8s, std::nullopt, 0},
      {"no answer within a build's own limit of 40 s", true, 40s, std::nullopt, 1, 40s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update_harness h({"Norvel"}, true, c.build_limit);
    h.client().hold_checks(true);
    h.start();
    if (c.splash_loads) h.load_splash();
    h.advance(c.answer_after - 1s);
    EXPECT_FALSE(h.main());  // still on the splash window
    h.advance(1s);
    if (c.answer) {
      h.client().answer_check(*c.answer);
      h.settle();
    }
    ASSERT_TRUE(h.main());
    EXPECT_TRUE(h.main()->options().visible);
    EXPECT_TRUE(h.splash->closed());
    // A late answer has no effect.
    h.client().answer_check(std::optional<shell::update_description>(offered("0.3.0")));
    h.advance(30s);
    EXPECT_EQ(h.client().checks(), c.checks);
    EXPECT_EQ(h.client().downloads(), 0);
    EXPECT_EQ(h.mains_created(), 1);
    const std::vector<std::string> statuses =
        c.splash_loads ? std::vector<std::string>{status_script(TEXTS_EN.checking_for_updates)}
                       : std::vector<std::string>{};
    EXPECT_EQ(h.splash->evals(), statuses);
  }
}

// The splash shows the whole-number percentage, rewritten only when it changes; then the update
// is installed with the marker in place and the main window never opens.
TEST(StartupUpdate, DownloadPercentageThenInstall) {
  const std::optional<std::uint64_t> none;
  const struct {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
    std::vector<std::uint64_t> shown;
  } cases[] = {
      {"3 bytes in chunks of 1", {{1, 3}, {1, 3}, {1, 3}}, {0, 33, 66, 100}},
      {"no declared length", {{1, none}, {1, none}}, {0}},
      {"declared length 0", {{1, 0}, {1, 0}}, {0}},
      {"chunks that do not change the percentage", {{1, 1000}, {1, 1000}, {998, 1000}}, {0, 100}},
      {"more bytes than declared", {{1, 2}, {1, 2}, {1, 2}}, {0, 50, 100, 150}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update_harness h;
    h.start_download();
    EXPECT_EQ(h.client().downloads(), 1);
    for (auto [len, declared] : c.chunks) h.client().feed_chunk(len, declared);
    h.client().finish_download(std::vector<std::uint8_t>{1, 2, 3});
    h.settle();

    std::vector<std::string> expected{status_script(TEXTS_EN.checking_for_updates)};
    for (auto p : c.shown) expected.push_back(downloading(p));
    EXPECT_EQ(h.splash->evals(), expected);
    const auto installs = h.client().installs();
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].update.version, "0.3.0");
    EXPECT_EQ(installs[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(std::filesystem::exists(h.marker()));
    EXPECT_FALSE(h.main());
    EXPECT_FALSE(h.pending_bytes());
  }
}

// A failed download, signature or installer start opens the main window; nothing is pending.
TEST(StartupUpdate, FailuresAfterAnUpdateWasFoundOpenTheMainWindow) {
  const struct {
    const char* name;
    bool download_fails, verify_fails, install_fails;
  } cases[] = {
      {"the download fails", true, false, false},
      {"the signature does not match", false, true, false},
      {"the installer cannot be started", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update_harness h;
    h.client().fail_verify(c.verify_fails);
    h.client().fail_install(c.install_fails);
    h.start_download();
    if (c.download_fails)
      h.client().finish_download(shell::fail(shell::errc::platform, "status 500"));
    else
      h.client().finish_download(std::vector<std::uint8_t>{7});
    h.settle();
    ASSERT_TRUE(h.main());
    EXPECT_TRUE(h.splash->closed());
    EXPECT_TRUE(h.client().installs().empty());
    EXPECT_FALSE(h.pending_bytes());
    EXPECT_FALSE(std::filesystem::exists(h.marker()));
    h.advance(WATCHDOG_TICK);  // the watchdog ends without opening a second one
    EXPECT_EQ(h.tasks().running(), 1);  // only the background loop is left
    EXPECT_EQ(h.mains_created(), 1);
  }
}

// No chunk for more than 30 s opens the main window; the download goes on, and an update that
// arrives afterwards becomes the pending update instead of being installed.
TEST(DownloadWatchdog, StallOpensTheMainWindowAndTheLateUpdateIsPending) {
  const struct {
    const char* name;
    std::vector<std::chrono::milliseconds> silences;  // clock advances; a chunk arrives between two
    bool opened;
  } cases[] = {
      {"30 s without a chunk", {30s}, false},
      {"just over 30 s without a chunk", {30s + 1ms}, true},
      {"a chunk restarts the count", {20s, 30s}, false},
      {"a chunk, then just over 30 s", {20s, 30s + 1ms}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update_harness h;
    h.start_download();
    for (std::size_t i = 0; i < c.silences.size(); ++i) {
      if (i > 0) {
        h.client().feed_chunk(1, 10);
        h.settle();
      }
      h.advance(c.silences[i]);
    }
    EXPECT_EQ(static_cast<bool>(h.main()), c.opened);
    if (!c.opened) continue;
    EXPECT_TRUE(h.splash->closed());
    h.client().feed_chunk(1, 10);  // the status write into the gone splash fails quietly
    h.client().finish_download(std::vector<std::uint8_t>{4, 2});
    h.settle();
    EXPECT_TRUE(h.client().installs().empty());
    EXPECT_EQ(h.pending_bytes(), (std::vector<std::uint8_t>{4, 2}));
    EXPECT_EQ(h.main()->evals(), std::vector<std::string>{UPDATE_READY});
    EXPECT_EQ(h.mains_created(), 1);
  }
}

TEST(DownloadWatchdog, DownloadFailingAfterTheWatchdogDoesNothingFurther) {
  update_harness h;
  h.start_download();
  h.advance(31s);
  ASSERT_TRUE(h.main());
  h.client().finish_download(shell::fail(shell::errc::platform, "reset"));
  h.settle();
  EXPECT_FALSE(h.pending_bytes());
  EXPECT_TRUE(h.main()->evals().empty());
  EXPECT_EQ(h.mains_created(), 1);
}

// The download ends at the moment the watchdog looks: whichever exchange comes first decides,
// and the main window opens at most once.
TEST(DownloadWatchdog, ExactlyOneOpenerWhenTheDownloadEndsAsTheWatchdogFires) {
  for (int round = 0; round < 20; ++round) {
    update_harness h;
    h.start_download();
    h.client().finish_download(std::vector<std::uint8_t>{5});
    h.tasks().advance(31s);
    h.settle();
    const bool installed = !h.client().installs().empty();
    if (installed) {
      EXPECT_FALSE(h.main());
      EXPECT_FALSE(h.pending_bytes());
    } else {
      EXPECT_TRUE(h.main());
      EXPECT_EQ(h.pending_bytes(), std::vector<std::uint8_t>{5});
    }
    EXPECT_LE(h.mains_created(), 1);
  }
}

TEST(BackgroundUpdate, LoopRunsFourHoursAfterStartAndAfterTheEndOfEachRun) {
  update_harness h;
  h.start();
  h.load_splash();  // the check at start: no update
  ASSERT_TRUE(h.main());
  EXPECT_EQ(h.client().checks(), 1);
  h.advance(UPDATE_LOOP_PERIOD - 1s);
  EXPECT_EQ(h.client().checks(), 1);
  h.client().hold_checks(true);
  h.advance(1s);
  EXPECT_EQ(h.client().checks(), 2);
  h.advance(1h);  // the run takes an hour
  h.client().answer_check(std::optional<shell::update_description>{});
  h.settle();
  h.advance(UPDATE_LOOP_PERIOD - 1s);
  EXPECT_EQ(h.client().checks(), 2);
  h.advance(1s);
  EXPECT_EQ(h.client().checks(), 3);
}

TEST(BackgroundUpdate, HiddenStartChecksAtOnceStoresTheUpdateAndInstallsItAtExit) {
  update_harness h({"Norvel", "--hidden"});
  h.client().answer_check(std::optional<shell::update_description>(offered("0.3.0")));
  h.client().finish_download(std::vector<std::uint8_t>{3, 1});
  ASSERT_TRUE(h.app().run_setup());
  h.settle();
  EXPECT_EQ(h.client().checks(), 1);
  EXPECT_EQ(h.pending_bytes(), (std::vector<std::uint8_t>{3, 1}));
  EXPECT_EQ(h.main()->evals(), std::vector<std::string>{UPDATE_READY});
  // Nothing is checked while an update is pending, not by the loop either.
  h.advance(UPDATE_LOOP_PERIOD);
  h.advance(UPDATE_LOOP_PERIOD);
  EXPECT_EQ(h.client().checks(), 1);
  h.app().fire_run_event(shell::run_event::exit_requested, on_run_event);
  EXPECT_TRUE(h.client().installs().empty());
  h.app().fire_run_event(shell::run_event::exit, on_run_event);
  ASSERT_EQ(h.client().installs().size(), 1u);
  EXPECT_EQ(h.client().installs()[0].bytes, (std::vector<std::uint8_t>{3, 1}));
  EXPECT_FALSE(std::filesystem::exists(h.marker()));  // no marker at exit
  EXPECT_FALSE(h.pending_bytes());
}

TEST(BackgroundUpdate, ANewerDownloadReplacesThePendingOneAndIsAnnouncedAgain) {
  update_harness h;
  h.start();
  h.load_splash();
  ASSERT_TRUE(h.main());
  for (auto version : {"0.3.0", "0.4.0"}) {
    store_pending_update(h.app(), pending(version, {static_cast<std::uint8_t>(version[2])}));
  }
  EXPECT_EQ(h.pending_bytes(), std::vector<std::uint8_t>{'4'});
  EXPECT_EQ(h.main()->evals(), (std::vector<std::string>{UPDATE_READY, UPDATE_READY}));
}

TEST(RunEvents, ExitInstallsAPendingUpdateOnly) {
  const struct {
    const char* name;
    bool pending;
    bool verify_fails;
    bool installed;
  } cases[] = {
      {"nothing pending", false, false, false},
      {"pending", true, false, true},
      {"pending, signature does not match", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update_harness h({"Norvel", "--hidden"});
    ASSERT_TRUE(h.app().run_setup());
    h.settle();
    h.client().fail_verify(c.verify_fails);
    if (c.pending) h.app().state<Desktop>().pending_update.with([](auto& v) { v = pending("0.3.0", {1}); });
    for (auto e : {shell::run_event::ready, shell::run_event::exit_requested}) h.app().fire_run_event(e, on_run_event);
    EXPECT_TRUE(h.client().installs().empty());
    h.app().fire_run_event(shell::run_event::exit, on_run_event);
    EXPECT_EQ(h.client().installs().size(), c.installed ? 1u : 0u);
    EXPECT_FALSE(h.pending_bytes());
    EXPECT_FALSE(std::filesystem::exists(h.marker()));
  }
}

// The marker is there while the installer starts, removed again after a failure, and missing
// (without stopping the installation) when the configuration folder does not exist.
TEST(InstallUpdate, Marker) {
  const struct {
    const char* name;
    bool config_dir_exists;
    bool verify_fails, install_fails;
    bool installed;
  } cases[] = {
      {"installed", true, false, false, true},
      {"signature does not match", true, true, false, false},
      {"installer cannot start", true, false, true, false},
      {"no configuration folder", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update_harness h({"Norvel", "--hidden"});
    ASSERT_TRUE(h.app().run_setup());
    h.settle();
    if (c.config_dir_exists) std::filesystem::create_directories(h.config_dir());
    h.client().fail_verify(c.verify_fails);
    h.client().fail_install(c.install_fails);
    bool marker_at_install = false;
    h.client().during_install([&] { marker_at_install = std::filesystem::exists(h.marker()); });
    EXPECT_EQ(install_update(h.app(), pending("0.3.0", {1})), c.installed);
    EXPECT_EQ(h.client().installs().size(), c.installed ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(h.marker()), c.installed && c.config_dir_exists);
    if (!c.verify_fails) {
      EXPECT_EQ(marker_at_install, c.config_dir_exists);
    }
    EXPECT_FALSE(std::filesystem::exists(h.config_dir()) && !c.config_dir_exists);  // never created
  }
}

// restartToUpdate saves the last path and the window state, then installs; a failed install
// keeps the update, unless a newer one was stored meanwhile.
TEST(RestartToUpdate, SavesThenInstallsAndKeepsAnUpdateThatFails) {
  const struct {
    const char* name;
    bool install_fails;
    bool newer_stored_meanwhile;
    std::optional<std::vector<std::uint8_t>> pending_after;
  } cases[] = {
      {"installed", false, false, std::nullopt},
      {"install fails", true, false, std::vector<std::uint8_t>{1}},
      {"install fails after a newer update arrived", true, true, std::vector<std::uint8_t>{2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update_harness h;
    h.start();
    h.load_splash();
    auto main = h.main();
    ASSERT_TRUE(main);
    main->set_url(u(DASHBOARD_PAGE));
    std::filesystem::create_directories(h.config_dir());
    h.client().fail_install(c.install_fails);
    h.app().state<Desktop>().pending_update.with([](auto& v) { v = pending("0.3.0", {1}); });
    std::optional<bool> saved_first;
    h.client().during_install([&] {
      saved_first = std::filesystem::exists(h.config_dir() / "last-path.txt") && !h.app().window_state_saves().empty();
      if (c.newer_stored_meanwhile) {
        std::thread([&] { store_pending_update(h.app(), pending("0.4.0", {2})); }).join();
      }
    });
    auto r = h.app().invoke_from_page(main, "restart_to_update", nlohmann::json::object(), u(DASHBOARD_PAGE));
    ASSERT_TRUE(h.app().pump_until([&] { return r->settled(); }));
    EXPECT_TRUE(r->resolved());
    EXPECT_EQ(saved_first, true);
    EXPECT_EQ(h.app().window_state_saves(), std::vector<std::uint32_t>{1 | 2 | 4});
    EXPECT_EQ(h.client().installs().size(), c.install_fails ? 0u : 1u);
    EXPECT_EQ(h.pending_bytes(), c.pending_after);
    EXPECT_EQ(std::filesystem::exists(h.marker()), !c.install_fails);
  }
}

}  // namespace
}  // namespace norvel::test
