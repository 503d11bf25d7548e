// Frameless-window chrome: drag regions moving the window, the overlay badge on the icon.
#include <cstdlib>

#include "harness.hpp"
#include "window_impl.hpp"

namespace norvel::shell::test {
namespace {

using namespace std::chrono_literals;

class chrome_test : public shell_fixture {};

TEST_F(chrome_test, a_press_in_a_drag_region_moves_a_frameless_window) {
  http_server server;
  server.page("/", R"(<!doctype html><body style="margin:0">
    <div data-app-region="drag" style="-webkit-app-region:drag;height:80px;background:#234">
      <button data-app-region="no-drag" style="margin-left:300px">x</button></div>
    <script>addEventListener('mousedown', function () { fetch('/report?down=1'); });</script>)");
  auto o = options_for("main", server.at("/"));
  o.decorations = false;
  o.position = position{200, 150};
  bool loaded = false;
  o.on_page_load = [&](window&, const page_load_event& e) { loaded |= e.event == page_load_event::kind::finished; };
  auto w = open(o);
  ASSERT_TRUE(w);
  ASSERT_TRUE(spin_until([&] { return loaded && *w->is_visible(); }));
  // Other tests' windows share the display: stay above them.
  gtk_window_set_keep_above(std::dynamic_pointer_cast<gtk::detail::gtk_window>(w)->native_window(), TRUE);
  ASSERT_TRUE(w->focus());
  spin_for(300ms);  // let the window manager place it
  const position start = *w->outer_position();

  // Press inside the drag region and wait until the page has seen the press (the shell's own
  // listener runs first, in the capture phase), then move and release.
  const std::string down = "xdotool mousemove " + std::to_string(start.x + 40) + " " + std::to_string(start.y + 30) +
                           " mousedown 1";
  ASSERT_EQ(std::system(down.c_str()), 0);
  ASSERT_TRUE(spin_until([&] { return !server.reports("down").empty(); }));
  spin_for(200ms);
  std::atomic<bool> gesture_done{false};
  std::thread gesture([&] {
    const std::string cmd = "xdotool mousemove " + std::to_string(start.x + 80) + " " + std::to_string(start.y + 60) +
                            " sleep 0.3 mousemove " + std::to_string(start.x + 140) + " " +
                            std::to_string(start.y + 110) + " sleep 0.5 mouseup 1";
    (void)std::system(cmd.c_str());
    gesture_done = true;
  });
  const bool moved = spin_until([&] {
    auto p = w->outer_position();
    return p && p->x >= start.x + 90 && p->y >= start.y + 70;
  });
  spin_until([&] { return gesture_done.load(); });
  gesture.join();
  EXPECT_TRUE(moved) << "the window stayed at " << start.x << "," << start.y;
}

TEST_F(chrome_test, the_overlay_badge_marks_the_icon_and_nullopt_restores_it) {
  http_server server;
  server.page("/", "<!doctype html>");
  auto w = open(options_for("main", server.at("/")));
  ASSERT_TRUE(w);
  auto* gw = std::dynamic_pointer_cast<gtk::detail::gtk_window>(w)->native_window();
  auto pixel = [&](int x, int y) {
    GdkPixbuf* icon = gtk_window_get_icon(gw);
    const int n = gdk_pixbuf_get_n_channels(icon);
    const guchar* p = gdk_pixbuf_get_pixels(icon) + y * gdk_pixbuf_get_rowstride(icon) + x * n;
    return std::array<int, 4>{p[0], p[1], p[2], n == 4 ? p[3] : 255};
  };
  const auto plain = pixel(12, 12);
  EXPECT_EQ(plain, (std::array<int, 4>{0x80, 0x80, 0x80, 0x80}));
  image badge;
  badge.width = badge.height = 16;
  for (int i = 0; i < 16 * 16; ++i) badge.rgba.insert(badge.rgba.end(), {0xdc, 0x26, 0x26, 0xff});
  ASSERT_TRUE(w->set_overlay_icon(badge));
  EXPECT_EQ(pixel(12, 12), (std::array<int, 4>{0xdc, 0x26, 0x26, 0xff}));  // the badge, bottom right
  EXPECT_EQ(pixel(7, 7), plain);                                            // the rest untouched
  // A badge that is no image is refused and leaves the icon as it is.
  EXPECT_FALSE(w->set_overlay_icon(image{}));
  EXPECT_EQ(pixel(12, 12), (std::array<int, 4>{0xdc, 0x26, 0x26, 0xff}));
  ASSERT_TRUE(w->set_overlay_icon(std::nullopt));
  EXPECT_EQ(pixel(12, 12), plain);
}

}  // namespace
}  // namespace norvel::shell::test
