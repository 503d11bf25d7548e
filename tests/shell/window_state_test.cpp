// The window-state store in the GTK shell: a window comes up where its record says, and the exit
// writes the file, with the window still open, before the application's hook runs.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "harness.hpp"
#include "norvel/shell/window_state.hpp"

namespace norvel::shell::test {
namespace {

class window_state_test : public shell_fixture {
 protected:
  static std::filesystem::path state_file() {
    return std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / test_context().config.identifier /
           ".window-state.json";
  }

  static std::optional<window_state::record_map> saved() {
    std::ifstream in(state_file(), std::ios::binary);
    if (!in) return std::nullopt;
    return window_state::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  }

  // A builder whose store keeps the window "main"; `open_main` builds it from the setup hook.
  builder with_store(const url::url& page) {
    builder b;
    window_state_options ws;
    ws.label_filter = [](const std::string& label) { return label == "main"; };
    b.window_state = std::move(ws);
    b.setup = [this, page](app& a) -> result<void> {
      auto w = a.create_window(options_for("main", page));
      if (!w) return tl::unexpected(w.error());
      main_ = *w;
      return {};
    };
    return b;
  }

  // Builds the application with the store over a blank page, the state file holding `records`
  // (no file when there are none).
  void make_app_with_records(const window_state::record_map& records) {
    std::filesystem::remove(state_file());
    if (!records.empty()) {
      std::filesystem::create_directories(state_file().parent_path());
      std::ofstream(state_file(), std::ios::binary | std::ios::trunc) << window_state::serialize(records);
    }
    server_.page("/", "<!doctype html>");
    make_app(with_store(server_.at("/")));
  }

  // Runs the loop until `placed_` holds for the main window (checked as the loop turns, for a
  // generous while at most), then exits with the window still open; the hook reads the file.
  void run_until_placed() {
    give_up_ = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const int code = app_->run_loop([&](app& a, run_event e) {
      if (e == run_event::ready) {
        g_timeout_add(20, [](gpointer data) -> gboolean {
          auto* self = static_cast<window_state_test*>(data);
          if (!self->placed_(*self->main_) && std::chrono::steady_clock::now() < self->give_up_) return G_SOURCE_CONTINUE;
          self->seen_size_ = *self->main_->inner_size();
          self->seen_place_ = *self->main_->outer_position();
          self->app_->exit(0);
          return G_SOURCE_REMOVE;
        }, this);
      }
      if (e == run_event::exit) at_hook_ = saved();
      (void)a;
    });
    EXPECT_EQ(code, 0);
  }

  http_server server_;
  window_ref main_;
  std::function<bool(window&)> placed_;
  std::chrono::steady_clock::time_point give_up_;
  size seen_size_;
  position seen_place_;
  std::optional<window_state::record_map> at_hook_;
};

TEST_F(window_state_test, exit_with_the_window_open_writes_its_state_before_the_hook) {
  make_app_with_records({});
  placed_ = [](window& w) { return w.is_foreground().value_or(false) && w.inner_size().value_or(size{}) == size{640, 480}; };
  run_until_placed();
  ASSERT_TRUE(at_hook_) << "the file was not there when the hook ran";
  ASSERT_EQ(at_hook_->count("main"), 1u);
  const auto& r = at_hook_->at("main");
  EXPECT_EQ((size{r.width, r.height}), seen_size_);
  EXPECT_EQ((position{r.x, r.y}), seen_place_);
  EXPECT_FALSE(r.maximized);
}

TEST_F(window_state_test, the_window_comes_up_at_its_recorded_place_and_size) {
  window_state::record r;
  r.width = 700;
  r.height = 500;
  r.x = 120;
  r.y = 90;
  r.prev_x = 100;  // where it was before its last move
  r.prev_y = 70;
  make_app_with_records({{"main", r}});
  placed_ = [](window& w) {
    return w.is_foreground().value_or(false) && w.inner_size().value_or(size{}) == size{700, 500} &&
           w.outer_position().value_or(position{}) == position{120, 90};
  };
  run_until_placed();
  EXPECT_EQ(seen_place_, (position{120, 90}));
  ASSERT_TRUE(at_hook_);
  // While it frames the window, a window manager may first report it at the screen's corner and
  // only then at its place: no move of the window, so the record comes back as it was.
  EXPECT_EQ(at_hook_->at("main"), r);
}

// Maximizing moves a window to the screen's corner; the place before it is kept in prev_x and
// prev_y, and a start that restores the window maximized, then an exit that leaves it as it is,
// must give that place back unchanged (the window manager's own moves while it frames and
// maximizes the restored window are no moves of the user's).
TEST_F(window_state_test, a_maximized_window_keeps_its_place_before_maximizing_through_a_run) {
  window_state::record r;
  r.width = 700;
  r.height = 500;
  r.prev_x = 150;
  r.prev_y = 90;
  r.maximized = true;
  make_app_with_records({{"main", r}});
  // Until the window manager has filled the screen with it (its moves come before that).
  placed_ = [](window& w) {
    return w.is_maximized().value_or(false) && w.is_foreground().value_or(false) &&
           w.inner_size().value_or(size{}).width > 700;
  };
  run_until_placed();
  ASSERT_TRUE(at_hook_);
  const auto& at_exit = at_hook_->at("main");
  EXPECT_TRUE(at_exit.maximized);
  EXPECT_EQ((position{at_exit.prev_x, at_exit.prev_y}), (position{150, 90}));
  EXPECT_EQ((size{at_exit.width, at_exit.height}), (size{700, 500}));
}

}  // namespace
}  // namespace norvel::shell::test
