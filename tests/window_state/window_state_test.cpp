// The window-state store on the in-memory shell: the file's form, loading (and dropping) it,
// restoring the main window, following its events, and saving.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support.hpp"

namespace norvel::test {
namespace {

namespace fs = std::filesystem;
using shell::monitor;
using shell::position;
using shell::size;
using shell::window_state::record;
using shell::window_state::record_map;

// Equals the default placement in shell_options, so the fake puts every window that is not
// restored here.
constexpr position placement{300, 200};   // where a window that asks for no place lands
// Equals the size open_window builds with, so an unrestored window reports exactly this size.
constexpr size built_size{1400, 900};     // the size windows are built with here
const monitor primary{{0, 0}, {1920, 1080}, 1.0};
// Starts at x 1920, right where primary ends, so the two monitors touch without overlapping.
const monitor right_of_primary{{1920, 0}, {2560, 1440}, 1.0};

// Fills the seven geometry fields. visible, decorated and fullscreen keep the record's own
// defaults.
record rec(std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y, std::int32_t px, std::int32_t py,
           bool maximized = false) {
  record r;
  r.width = w;
  r.height = h;
  r.x = x;
  r.y = y;
  r.prev_x = px;
  r.prev_y = py;
  r.maximized = maximized;
  return r;
}

// Each fixture owns a fresh temporary folder. The config subfolder only comes into being when
// write_text or a save creates it.
struct fixture {
  temp_dir dir{"window-state"};
  fs::path config() const { return dir.path() / "config"; }
  fs::path file() const { return config() / state_file_name; }
  // No file gives an empty map. A file that does not parse gives a map with the label
  // "<unreadable>", so a comparison against any expected map fails and the bad file does not pass
  // as empty.
  record_map saved() const {
    auto text = read_text(file());
    if (!text) return {};
    auto parsed = shell::window_state::parse(*text);
    return parsed ? *parsed : record_map{{"<unreadable>", record{}}};
  }
  void save_file(const record_map& m) const { write_text(file(), shell::window_state::serialize(m)); }
};

// Firing the exit run event is what makes the store save. The optional hook is passed on so a test
// can look at the state during exit.
void exit_shell(shell::fake::app& app, const shell::run_event_hook& hook = {}) {
  app.fire_run_event(shell::run_event::exit, hook);
}

// ---- the file's form --------------------------------------------------------------------------

TEST(WindowStateFile, MainWindowOf1400By900At100And50ReadsExactly) {
  fixture f;
  auto app = make_shell(f.config(), {.placement = {100, 50}});
  auto main = open_window(*app, "main");
  // A move turns the old x,y into prev_x,prev_y. Old and new are both 100,50 here, so all four
  // fields read 100 and 50 in the text below.
  main->move_to({100, 50});  // the shell reports where the window first landed
  exit_shell(*app);
  // Fixes the exact text: two-space indentation, this key order and no newline after the closing
  // brace.
  EXPECT_EQ(read_text(f.file()),
            "{\n"
            "  \"main\": {\n"
            "    \"width\": 1400,\n"
            "    \"height\": 900,\n"
            "    \"x\": 100,\n"
            "    \"y\": 50,\n"
            "    \"prev_x\": 100,\n"
            "    \"prev_y\": 50,\n"
            "    \"maximized\": false,\n"
            "    \"visible\": true,\n"
            "    \"decorated\": true,\n"
            "    \"fullscreen\": false\n"
            "  }\n"
            "}");
}

TEST(WindowStateFile, NoRecordsWriteAnEmptyObject) {
  fixture f;
  auto app = make_shell(f.config());
  // With no window open, the save still succeeds, creates the config folder and writes an empty
  // object.
  ASSERT_TRUE(app->save_window_state(shell::state_flags::geometry));
  EXPECT_EQ(read_text(f.file()), "{}");
}

TEST(WindowStateFile, ExtremeValuesAndSeveralLabelsSurviveARoundTrip) {
  // Uses the uint32 maximum, both int32 limits, and a label with quotes that must be escaped, to
  // check that no field is clipped.
  record_map m{{"main", rec(4294967295u, 1, -2147483647 - 1, 2147483647, -5, 7, true)},
               {"popup-\"1\"", rec(810, 510, -1920, 0, 0, 0)},
               {"splash", record{}}};
  m["splash"].visible = false;
  m["splash"].decorated = false;
  m["splash"].fullscreen = true;
  const auto text = shell::window_state::serialize(m);
  auto back = shell::window_state::parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // Serializing the parsed map must give the same text again, so the output form is stable.
  EXPECT_EQ(shell::window_state::serialize(*back), text);
}

// Bad files are dropped whole, and loading never changes them.
TEST(WindowStateFile, HostileFilesAreDroppedWithoutBeingTouched) {
  const std::string good = shell::window_state::serialize({{"main", rec(1000, 700, 100, 50, 100, 50)}});
  // Replaces the first occurrence of from in good. Each from string below occurs in good.
  auto with = [&](const std::string& from, const std::string& to) {
    auto s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"truncated", good.substr(0, good.size() - 9)},
      {"empty", ""},
      {"width above 32 bits", with("\"width\": 1000", "\"width\": 4294967296")},
      {"x above 32 bits", with("\"x\": 100", "\"x\": 2147483648")},
      {"x beyond every integer", with("\"x\": 100", "\"x\": 123456789012345678901234567890")},
      {"negative width", with("\"width\": 1000", "\"width\": -1000")},
      {"fractional height", with("\"height\": 700", "\"height\": 700.5")},
      {"whole number written as fraction", with("\"height\": 700", "\"height\": 700.0")},
      {"position as text", with("\"x\": 100", "\"x\": \"100\"")},
      {"maximized as number", with("\"maximized\": false", "\"maximized\": 0")},
      {"visible null", with("\"visible\": true", "\"visible\": null")},
      {"no prev_x", with("    \"prev_x\": 100,\n", "")},
      {"record not an object", "{\"main\": [1000, 700, 100, 50]}"},
      {"second label broken", with("\n}", ",\n  \"splash\": {\"width\": 1}\n}")},
      {"top level an array", "[" + good + "]"},
      {"top level a number", "42"},
      {"nested garbage", std::string(100000, '[') + std::string(100000, ']')},
      {"deep object", "{\"main\": " + std::string(50000, '{') + std::string(50000, '}') + "}"},
      {"invalid UTF-8 label", with("\"main\"", "\"m\xff\xfein\"")},
      {"NUL byte", with("\"y\": 50", std::string("\"y\": 5\0" "0", 8))},
      {"trailing garbage", good + "x"},
      {"over a megabyte", good + std::string(1 << 20, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    write_text(f.file(), c.content);
    // The mtime is set thirty days back, so any write during loading would show as a changed time
    // even on file systems with coarse timestamps.
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    fs::last_write_time(f.file(), stamp);

    auto app = make_shell(f.config());
    auto main = open_window(*app, "main");
    // Not restored: the window keeps its own place and size, and its record is made from it.
    EXPECT_EQ(main->outer_position(), placement);
    EXPECT_EQ(main->inner_size(), built_size);
    // The record is taken from the window as built. prev stays 0,0 because no move event has come
    // yet.
    EXPECT_EQ(app->window_state_store()->records(), (record_map{{"main", rec(1400, 900, 300, 200, 0, 0)}}));
    // Loading must leave the bad file byte-identical. The timestamp check below shows it was not
    // rewritten either.
    EXPECT_EQ(read_text(f.file()), c.content);
    EXPECT_EQ(fs::last_write_time(f.file()), stamp);

    exit_shell(*app);  // the next save replaces the file with a sound one
    // Every hostile case ends in the same sound file, so nothing from the bad content leaks into
    // the new one.
    EXPECT_EQ(f.saved(), (record_map{{"main", rec(1400, 900, 300, 200, 0, 0)}}));
  }
}

TEST(WindowStateFile, KeysBeyondTheTenAreIgnored) {
  fixture f;
  auto text = shell::window_state::serialize({{"main", rec(1000, 700, 100, 50, 100, 50)}});
  // A replace with count 0 inserts, so an unknown key with a nested object is placed before
  // "width". The place and size still being restored shows the unknown key is skipped, not fatal.
  text.replace(text.find("\"width\""), 0, "\"zoom\": {\"level\": [2]},\n    ");
  write_text(f.file(), text);
  auto app = make_shell(f.config());
  auto main = open_window(*app, "main");
  EXPECT_EQ(main->outer_position(), (position{100, 50}));
  EXPECT_EQ(main->inner_size(), (size{1000, 700}));
}

TEST(WindowStateFile, AFolderInPlaceOfTheFileIsDroppedAndTheSaveFails) {
  fixture f;
  // A folder with something inside stands where the file belongs. Loading treats it as no file,
  // and the save must fail without removing it.
  fs::create_directories(f.file() / "inside");
  auto app = make_shell(f.config());
  auto main = open_window(*app, "main");
  EXPECT_EQ(main->outer_position(), placement);
  EXPECT_FALSE(app->save_window_state(shell::state_flags::geometry));
  EXPECT_TRUE(fs::is_directory(f.file() / "inside"));
}

// ---- restoring --------------------------------------------------------------------------------

TEST(WindowStateRestore, MainWindowComesBackFromItsRecord) {
  const struct {
    const char* name;
    std::optional<record> saved;
    std::vector<monitor> monitors;
    position place;
    size inner;
    bool maximized;
    record after_exit;
  } cases[] = {
      {"first run", std::nullopt, {primary}, placement, built_size, false, rec(1400, 900, 300, 200, 0, 0)},
      {"saved place and size", rec(1000, 700, 100, 50, 90, 40), {primary}, {100, 50}, {1000, 700}, false,
       rec(1000, 700, 100, 50, 90, 40)},
      {"maximized: the place before maximizing", rec(1000, 700, 0, 0, 120, 80, true), {primary}, {120, 80},
       {1000, 700}, true, rec(1000, 700, 0, 0, 120, 80, true)},
      {"on a second monitor", rec(1000, 700, 2200, 100, 2200, 100), {primary, right_of_primary}, {2200, 100},
       {1000, 700}, false, rec(1000, 700, 2200, 100, 2200, 100)},
      {"on a monitor that is gone", rec(1000, 700, 2200, 100, 2100, 90, true), {primary}, placement, {1000, 700},
       true, rec(1000, 700, 2200, 100, 2100, 90, true)},
      {"gone monitor, not maximized", rec(1000, 700, 2200, 100, 2200, 100), {primary}, placement, {1000, 700}, false,
       rec(1000, 700, 300, 200, 2200, 100)},
      {"only the bottom-right corner on a monitor", rec(1000, 700, -900, -600, 0, 0), {primary}, {-900, -600},
       {1000, 700}, false, rec(1000, 700, -900, -600, 0, 0)},
      {"only the top-right corner on a monitor", rec(1000, 700, -999, 1079, 0, 0), {primary}, {-999, 1079},
       {1000, 700}, false, rec(1000, 700, -999, 1079, 0, 0)},
      {"touching the right edge is off it", rec(1000, 700, 1920, 0, 0, 0), {primary}, placement, {1000, 700}, false,
       rec(1000, 700, 300, 200, 0, 0)},
      {"the default record counts as none", record{}, {primary}, placement, built_size, false,
       rec(1400, 900, 300, 200, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    if (c.saved) f.save_file({{"main", *c.saved}});
    auto app = make_shell(f.config(), {.monitors = c.monitors});
    auto main = open_window(*app, "main");
    EXPECT_EQ(main->outer_position(), c.place);
    EXPECT_EQ(main->inner_size(), c.inner);
    EXPECT_EQ(main->maximized(), c.maximized);
    exit_shell(*app);
    EXPECT_EQ(f.saved(), (record_map{{"main", c.after_exit}}));
  }
}

TEST(WindowStateRestore, PlaceThenSizeThenMaximize) {
  fixture f;
  f.save_file({{"main", rec(1000, 700, 0, 0, 120, 80, true)}});
  auto app = make_shell(f.config());
  auto main = open_window(*app, "main");
  // The monitors are read before placing. The place and size are set before maximize, so the
  // window comes back to the saved normal bounds when it is un-maximized.
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"monitors", "set_position", "set_size", "maximize"}));
}

TEST(WindowStateRestore, HiddenStartWithAMaximizedRecordEndsMinimized) {
  fixture f;
  f.save_file({{"main", rec(1000, 700, 0, 0, 120, 80, true)}});
  auto app = make_shell(f.config());
  auto main = open_window(*app, "main", /*visible=*/false);
  // What the application does for a hidden start once the window is built.
  ASSERT_TRUE(main->minimize());
  ASSERT_TRUE(main->show());
  EXPECT_TRUE(main->maximized());
  EXPECT_TRUE(main->minimized());
  EXPECT_TRUE(main->visible());
  const auto calls = main->calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
            (std::vector<std::string>{"monitors", "set_position", "set_size", "maximize"}));
}

TEST(WindowStateRestore, OtherLabelsAreNeitherRestoredNorFollowedAndWrittenBackUnchanged) {
  fixture f;
  const record splash = rec(600, 400, 500, 300, 500, 300);
  record popup = rec(800, 600, -40, 20, 1, 2, true);
  popup.visible = false;
  popup.decorated = false;
  popup.fullscreen = true;
  f.save_file({{"main", rec(1000, 700, 100, 50, 100, 50)}, {"splash", splash}, {"popup-3", popup}});
  auto app = make_shell(f.config());
  auto splash_window = open_window(*app, "splash");
  auto main = open_window(*app, "main");
  auto popup_window = open_window(*app, "popup-3");
  // Windows other than "main" get no restore calls at all. Their moves and resizes below must not
  // change their records, which are written back as loaded, flags included.
  EXPECT_TRUE(splash_window->calls().empty());
  EXPECT_TRUE(popup_window->calls().empty());
  EXPECT_EQ(splash_window->outer_position(), placement);
  splash_window->move_to({10, 10});
  popup_window->resize_to({300, 300});
  main->move_to({110, 60});
  exit_shell(*app);  // the splash and the popup are still open
  // Main's prev becomes 100,50, its place before the move to 110,60.
  EXPECT_EQ(f.saved(), (record_map{{"main", rec(1000, 700, 110, 60, 100, 50)}, {"splash", splash}, {"popup-3", popup}}));
}

// ---- following the window ---------------------------------------------------------------------

TEST(WindowStateFollow, MoveThenMaximizeThenExitAndTheNextStart) {
  fixture f;
  {
    auto app = make_shell(f.config());
    auto main = open_window(*app, "main");
    main->move_to({150, 80});
    main->resize_to({1200, 800});
    // Once maximized, the resize to the monitor's size is ignored, and the move to 0,0 sets x,y
    // but not prev. So the record keeps 1200x800 with prev 150,80, the place before maximizing.
    ASSERT_TRUE(main->maximize());  // the window manager then fills the monitor
    main->move_to({0, 0});
    main->resize_to({1920, 1080});
    exit_shell(*app);
  }
  EXPECT_EQ(f.saved(), (record_map{{"main", rec(1200, 800, 0, 0, 150, 80, true)}}));

  auto app = make_shell(f.config());
  auto main = open_window(*app, "main");
  // The next start restores a maximized record at prev, so the window comes back at 150,80 and
  // then maximizes.
  EXPECT_EQ(main->outer_position(), (position{150, 80}));
  EXPECT_EQ(main->inner_size(), (size{1200, 800}));
  EXPECT_TRUE(main->maximized());
}

TEST(WindowStateFollow, EventsChangeTheRecordOnlyInTheRightState) {
  const record start = rec(1000, 700, 100, 50, 90, 40);
  const struct {
    const char* name;
    std::function<void(shell::fake::window&)> state;
    std::function<void(shell::fake::window&)> event;
    record expected;
  } cases[] = {
      {"move", [](auto&) {}, [](auto& w) { w.move_to({400, 300}); }, rec(1000, 700, 400, 300, 100, 50)},
      {"resize", [](auto&) {}, [](auto& w) { w.resize_to({900, 600}); }, rec(900, 600, 100, 50, 90, 40)},
      {"resize while maximized", [](auto& w) { w.set_maximized(true); }, [](auto& w) { w.resize_to({1920, 1080}); },
       start},
      {"resize while minimized", [](auto& w) { w.set_minimized(true); }, [](auto& w) { w.resize_to({0, 0}); }, start},
      {"move while minimized", [](auto& w) { w.set_minimized(true); }, [](auto& w) { w.move_to({-32000, -32000}); },
       start},
      {"move while maximized", [](auto& w) { w.set_maximized(true); }, [](auto& w) { w.move_to({0, 0}); },
       rec(1000, 700, 0, 0, 100, 50)},
      {"move when minimized cannot be told", [](auto& w) { w.fail(shell::fake::op::is_minimized); },
       [](auto& w) { w.move_to({400, 300}); }, rec(1000, 700, 400, 300, 100, 50)},
      {"resize when maximized cannot be told", [](auto& w) { w.fail(shell::fake::op::is_maximized); },
       [](auto& w) { w.resize_to({900, 600}); }, rec(900, 600, 100, 50, 90, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.save_file({{"main", start}});
    auto app = make_shell(f.config());
    auto main = open_window(*app, "main");
    c.state(*main);
    c.event(*main);
    EXPECT_EQ(app->window_state_store()->records(), (record_map{{"main", c.expected}}));
  }
}

// On X11 a window is maximized before the window manager's moves to the screen's corner arrive,
// and a window restored maximized is maximized before the window manager frames it.
TEST(WindowStateFollow, MovesOfAMaximizedWindowKeepThePlaceBeforeMaximizing) {
  const struct {
    const char* name;
    record saved;
    std::function<void(shell::fake::window&)> events;
    record expected;
  } cases[] = {
      {"restored maximized, reported at the corner", rec(1000, 700, 0, 0, 150, 90, true),
       [](auto& w) { w.move_to({0, 0}); }, rec(1000, 700, 0, 0, 150, 90, true)},
      {"restored maximized, reported at its place, then at the corner", rec(1000, 700, 0, 0, 150, 90, true),
       [](auto& w) {
         w.move_to({150, 90});
         w.move_to({0, 0});
       },
       rec(1000, 700, 0, 0, 150, 90, true)},
      {"maximized by the user, then moved to the corner in two steps", rec(1000, 700, 120, 90, 0, 0),
       [](auto& w) {
         w.set_maximized(true);
         w.resize_to({1920, 1080});
         // An intermediate move to 119,89 while maximized does not become prev. The expected prev
         // is 120,90, where the window was when it was maximized.
         w.move_to({119, 89});
         w.move_to({0, 0});
       },
       rec(1000, 700, 0, 0, 120, 90, true)},
      {"restored maximized, un-maximized, moved, maximized again", rec(1000, 700, 0, 0, 150, 90, true),
       [](auto& w) {
         w.set_maximized(false);
         w.move_to({150, 90});
         w.resize_to({1000, 700});
         w.move_to({400, 300});
         // After un-maximizing and moving to 400,300, maximizing again takes 400,300 as the new
         // prev.
         w.set_maximized(true);
         w.move_to({0, 0});
       },
       rec(1000, 700, 0, 0, 400, 300, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.save_file({{"main", c.saved}});
    auto app = make_shell(f.config());
    auto main = open_window(*app, "main");
    c.events(*main);
    exit_shell(*app);
    EXPECT_EQ(f.saved(), (record_map{{"main", c.expected}}));
  }
}

TEST(WindowStateFollow, ExitAfterTheMainWindowClosedWritesTheRecordOfTheCloseRequest) {
  fixture f;
  auto app = make_shell(f.config());
  auto main = open_window(*app, "main");
  // Changes the store hears nothing of, read back when the close is requested.
  ASSERT_TRUE(main->set_position({640, 320}));
  ASSERT_TRUE(main->set_size({1100, 750}));
  ASSERT_TRUE(main->close());
  // Pumps the fake's events until the close has finished, so the exit below runs with main already
  // gone.
  ASSERT_TRUE(app->pump_until([&] { return main->closed(); }));
  exit_shell(*app);
  EXPECT_EQ(f.saved(), (record_map{{"main", rec(1100, 750, 640, 320, 0, 0)}}));
}

// ---- saving -----------------------------------------------------------------------------------

TEST(WindowStateSave, ExitWritesTheFileBeforeTheApplicationsHookRuns) {
  fixture f;
  auto app = make_shell(f.config());
  auto main = open_window(*app, "main");
  main->move_to({150, 80});
  std::optional<std::string> seen_by_hook;
  // The hook reads the file during exit, after the store saved. prev 300,200 is where the window
  // was before the move to 150,80.
  exit_shell(*app, [&](shell::app&, shell::run_event e) {
    if (e == shell::run_event::exit) seen_by_hook = read_text(f.file());
  });
  ASSERT_TRUE(seen_by_hook);
  EXPECT_EQ(shell::window_state::parse(*seen_by_hook), (record_map{{"main", rec(1400, 900, 150, 80, 300, 200)}}));
}

TEST(WindowStateSave, AskedSaveRefreshesOpenWindowsAndCreatesTheFolder) {
  fixture f;
  // The folder is two levels below config and does not exist yet. The asked save must create it.
  auto app = make_shell(f.config() / "deeper" / "still", {.config_dir = f.config() / "deeper" / "still"});
  auto main = open_window(*app, "main");
  // This move raises no event, so the saved 20,30 shows that an asked save reads open windows
  // again instead of using the stored record.
  ASSERT_TRUE(main->set_position({20, 30}));
  ASSERT_TRUE(app->save_window_state(shell::state_flags::geometry));
  auto text = read_text(f.config() / "deeper" / "still" / state_file_name);
  ASSERT_TRUE(text);
  EXPECT_EQ(shell::window_state::parse(*text), (record_map{{"main", rec(1400, 900, 20, 30, 0, 0)}}));
}

TEST(WindowStateSave, AFailedSaveReportsItAndWritesNothing) {
  const std::string old_content = shell::window_state::serialize({{"main", rec(1000, 700, 100, 50, 100, 50)}});
  const struct {
    const char* name;
    std::function<std::unique_ptr<shell::fake::app>(const fixture&)> make;
    std::function<void(shell::fake::window&)> spoil;
  } cases[] = {
      {"no configuration folder",
       [](const fixture& f) { return make_shell(f.config(), {.config_unresolvable = true}); },
       [](auto&) {}},
      {"the folder's parent is a file",
       [](const fixture& f) {
         // A plain file sits where a parent folder would have to be, so creating the config folder
         // must fail.
         write_text(f.dir.path() / "plain", "x");
         return make_shell(f.config(), {.config_dir = f.dir.path() / "plain" / "config"});
       },
       [](auto&) {}},
      {"a window that cannot be read", [](const fixture& f) { return make_shell(f.config()); },
       [](auto& w) { w.fail(shell::fake::op::is_maximized); }},
      {"no store registered", [](const fixture& f) { return make_shell(f.config(), {.with_store = false}); },
       [](auto&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    write_text(f.file(), old_content);
    auto app = c.make(f);
    auto main = open_window(*app, "main");
    // The move makes the stored record differ from the old file, so any partial or wrong write
    // would change the content checked below.
    main->move_to({400, 300});
    c.spoil(*main);
    EXPECT_FALSE(app->save_window_state(shell::state_flags::geometry));
    EXPECT_EQ(read_text(f.file()), old_content);
  }
}

}  // namespace
}  // namespace norvel::test
