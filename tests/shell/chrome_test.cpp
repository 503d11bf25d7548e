// Frameless-window chrome: drag regions moving the window, the regions a page declares, the
// overlay badge on the icon.
#include <cstdlib>

#include <array>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "drag.hpp"
#include "harness.hpp"
#include "gtk_window.hpp"
#include "norvel/shell/gtk/handles.hpp"

namespace norvel::shell::test {
namespace {

using namespace std::chrono_literals;

// Fixture for the frameless-window tests; it keeps the window opening, waiting and spinning it
// inherits and adds only a helper that brings a frameless window to the front.
class chrome_test : public shell_fixture {
 protected:
  // Opens the frameless window "main" on `page` at (200, 150) and waits until the page has loaded
  // and the window is shown, focused and placed by the window manager. It stays above other
  // tests' windows, which share the display. Null (the test failed) when it does not come up.
  window_ref open_frameless_on_top(const url::url& page) {
    auto o = options_for("main", page);
    o.decorations = false;
    o.position = position{200, 150};
    // The flag sits behind a shared_ptr because the callback is stored in the window's options and
    // may still be called after this helper returns, when a stack variable would be gone.
    auto loaded = std::make_shared<bool>(false);
    // Once a finished load has been seen the flag stays true, so later load events cannot clear
    // it.
    o.on_page_load = [loaded](window&, const page_load_event& e) {
      *loaded = *loaded || e.event == page_load_event::kind::finished;
    };
    auto w = open(o);
    if (!w) return nullptr;
    if (!spin_until([&] { return *loaded && *w->is_visible(); })) {
      ADD_FAILURE() << "the window did not come up";
      return nullptr;
    }
    // The cast reaches the GTK window behind the window_ref, since keeping a window above others
    // has no equivalent in the shell's own window interface.
    gtk_window_set_keep_above(std::dynamic_pointer_cast<gtk::detail::gtk_window>(w)->native_window(), TRUE);
    // The tests drive the real pointer with xdotool, so the window must hold the focus for the
    // synthesized input to reach it.
    if (!w->focus()) {
      ADD_FAILURE() << "the window cannot take the focus";
      return nullptr;
    }
    spin_for(300ms);  // let the window manager place it
    return w;
  }
};

TEST_F(chrome_test, a_press_in_a_drag_region_moves_a_frameless_window) {
  // The mousedown listener reports each press to the server as a request, which
  // server.reports("down") later reads back.
  http_server server;
  server.page("/", R"(<!doctype html><body style="margin:0">
    <div data-app-region="drag" style="-webkit-app-region:drag;height:80px;background:#234">
      <button data-app-region="no-drag" style="margin-left:300px">x</button></div>
    <script>addEventListener('mousedown', function () { fetch('/report?down=1'); });</script>)");
  auto w = open_frameless_on_top(server.at("/"));
  ASSERT_TRUE(w);
  // The press point (start + 40, start + 30) lies inside the 80 px tall drag strip and left of the
  // no-drag button at 300 px, so it lands on the drag region.
  const position start = *w->outer_position();

  // Press inside the drag region and wait until the page has seen the press (the shell's own
  // listener runs first, in the capture phase), then move and release.
  const std::string down = "xdotool mousemove " + std::to_string(start.x + 40) + " " + std::to_string(start.y + 30) +
                           " mousedown 1";
  // std::system returns 0 only when xdotool ran and succeeded, so a display without xdotool fails
  // here instead of later.
  ASSERT_EQ(std::system(down.c_str()), 0);
  ASSERT_TRUE(spin_until([&] { return !server.reports("down").empty(); }));
  spin_for(200ms);
  std::atomic<bool> gesture_done{false};
  // The rest of the gesture runs on its own thread because std::system blocks until xdotool exits,
  // and meanwhile the main loop must keep turning for the window to follow the pointer and report
  // its position.
  std::thread gesture([&] {
    const std::string cmd = "xdotool mousemove " + std::to_string(start.x + 80) + " " + std::to_string(start.y + 60) +
                            " sleep 0.3 mousemove " + std::to_string(start.x + 140) + " " +
                            std::to_string(start.y + 110) + " sleep 0.5 mouseup 1";
    (void)std::system(cmd.c_str());
    gesture_done = true;
  });
  // The pointer travels from (start + 40, start + 30) to (start + 140, start + 110), a move of 100
  // by 80, so a window that followed ends near start + (100, 80); the check accepts 10 px less on
  // each axis.
  const bool moved = spin_until([&] {
    auto p = w->outer_position();
    return p && p->x >= start.x + 90 && p->y >= start.y + 70;
  });
  // Waiting for the thread lets the main loop run through the release, and the join must come
  // before the lambda's captured locals go out of scope.
  spin_until([&] { return gesture_done.load(); });
  gesture.join();
  EXPECT_TRUE(moved) << "the window stayed at " << start.x << "," << start.y;
}

// Evaluates an expression in the drag script's own world of a window's page; its text, or "".
std::string eval_in_drag_world(const window_ref& w, const std::string& expression) {
  // The answer lives on this stack frame; the callback writes into it through the pointer passed
  // as user data, and the wait below keeps the frame alive until it does.
  struct answer {
    bool done = false;
    std::string text;
  } a;
  auto* view = std::dynamic_pointer_cast<gtk::detail::gtk_window>(w)->view();
  // The script runs in the world named by drag_script_world rather than the page's own, so it sees
  // the drag script's globals such as norvelDragRegion.
  webkit_web_view_evaluate_javascript(
      view, expression.c_str(), -1, gtk::detail::drag_script_world, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& a = *static_cast<answer*>(data);
        // No error is collected: a failed evaluation leaves a null value and so the empty text.
        const gtk::object_ptr<JSCValue> value(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
        if (value) {
          // jsc_value_to_string turns any result into text, for example the string typeof yields,
          // or "true" for a boolean.
          const gtk::gchar_ptr text(jsc_value_to_string(value.get()));
          a.text = text ? text.get() : "";
        }
        a.done = true;
      },
      &a);
  spin_until([&] { return a.done; });
  return a.text;
}

TEST_F(chrome_test, drag_regions_follow_the_declarations_of_the_pages_style_sheets) {
  http_server server, other;
  // raw() exposes the underlying httplib server, used here to serve a style sheet from the page's
  // own origin.
  server.raw().Get("/regions.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(".linked { -webkit-app-region: drag }", "text/css");
  });
  // A second server has a different port and thus a different origin; its sheet is expected to add
  // no drag region.
  other.raw().Get("/foreign.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(".foreign { -webkit-app-region: drag }", "text/css");
  });
  server.page("/", R"(<!doctype html><html><head>
    <link rel="stylesheet" href="/regions.css">
    <link rel="stylesheet" href=")" + other.base() + R"(/foreign.css">
    <style>
      /* .commented { -webkit-app-region: drag } */
      .sheet { -webkit-app-region: drag; color: #fff }
      .sheet .inner-no { -webkit-app-region: no-drag }
      @media (min-width: 1px) { .wide { -webkit-app-region: drag } }
      @media (max-width: 1px) { .narrow { -webkit-app-region: drag } }
      @supports (display: grid) { .supported { app-region: drag } }
      @supports (display: no-such-display) { .unsupported { app-region: drag } }
      #by-id { -webkit-app-region: drag }
      div.loses-to-id { -webkit-app-region: no-drag }
      .important { -webkit-app-region: no-drag !important }
      .important { -webkit-app-region: drag }
      .later { -webkit-app-region: no-drag } .later { -webkit-app-region: drag }
      [data-x="}{"], .not-this { content: "{"; -webkit-app-region: drag }
      .nest { color: red; & .nested { -webkit-app-region: drag } }
      .min{-webkit-app-region:drag}
      .other-value { -webkit-app-region: none }
      @keyframes k { from { -webkit-app-region: drag } }
    </style></head><body>
    <div class="sheet" id="sheet"><span id="inside-sheet"></span><span class="inner-no" id="no-drag-inside"></span>
      <button id="control-inside"></button></div>
    <div class="wide" id="media-match"></div><div class="narrow" id="media-miss"></div>
    <div class="supported" id="supports-match"></div><div class="unsupported" id="supports-miss"></div>
    <div id="by-id" class="loses-to-id"></div>
    <div class="important" id="important"></div>
    <div class="later" id="later"></div>
    <div data-x="}{" id="brace-in-selector"></div>
    <div class="nest"><div class="nested" id="nested"></div></div>
    <div class="min" id="minified"></div>
    <div class="commented" id="commented"></div>
    <div class="other-value" id="other-value"></div>
    <from id="keyframe-selector"></from>
    <div class="linked" id="linked-sheet"></div>
    <div class="foreign" id="foreign-sheet"></div>
    <div style="-webkit-app-region: drag" id="style-attribute"></div>
    <div class="sheet" style="-webkit-app-region: no-drag" id="style-attribute-over-sheet"></div>
    <div class="important" style="app-region: drag !important" id="important-style-attribute"></div>
    <div data-app-region="drag" id="marked"><span data-app-region="no-drag" id="marked-no-drag"></span></div>
    <div class="sheet" data-app-region="no-drag" id="declaration-over-mark"></div>
    <div id="plain"></div>
    </body></html>)");
  // Each id maps to its expected region, for example by-id is drag because the id selector
  // outweighs div.loses-to-id, important is none because the !important no-drag wins over the
  // later drag, and control-inside is none although it sits inside a drag element.
  const std::map<std::string, std::string> expected = {
      {"sheet", "drag"},           {"inside-sheet", "drag"},          {"no-drag-inside", "none"},
      {"control-inside", "none"},  {"media-match", "drag"},           {"media-miss", "none"},
      {"supports-match", "drag"},  {"supports-miss", "none"},         {"by-id", "drag"},
      {"important", "none"},       {"later", "drag"},                 {"brace-in-selector", "drag"},
      {"nested", "drag"},          {"minified", "drag"},              {"commented", "none"},
      {"other-value", "none"},     {"keyframe-selector", "none"},     {"linked-sheet", "drag"},
      {"foreign-sheet", "none"},   {"style-attribute", "drag"},       {"style-attribute-over-sheet", "none"},
      {"important-style-attribute", "drag"}, {"marked", "drag"},     {"marked-no-drag", "none"},
      {"declaration-over-mark", "drag"},     {"plain", "none"},
  };
  bool loaded = false;
  auto o = options_for("main", server.at("/"));
  o.on_page_load = [&](window&, const page_load_event& e) { loaded |= e.event == page_load_event::kind::finished; };
  auto w = open(o);
  ASSERT_TRUE(w);
  ASSERT_TRUE(spin_until([&] { return loaded; }));
  // The expression asks norvelDragRegion about every element with an id and returns one JSON
  // object from id to drag or none.
  const std::string table = R"(JSON.stringify(Object.fromEntries([...document.querySelectorAll('[id]')]
      .map(e => [e.id, norvelDragRegion(e) ? 'drag' : 'none']))))";
  std::map<std::string, std::string> seen;
  // The linked sheet is read once the page has loaded it.
  spin_until([&] {
    // Parsing without exceptions turns unparsable text, such as the empty string of a failed
    // evaluation, into a non-object, which empties seen and lets the loop try again.
    const auto parsed = nlohmann::json::parse(eval_in_drag_world(w, table), nullptr, false);
    seen = parsed.is_object() ? parsed.get<std::map<std::string, std::string>>() : std::map<std::string, std::string>{};
    return seen == expected;
  });
  // Comparing per id after the wait names each element that differs; operator[] yields "" for an
  // id that never arrived.
  for (const auto& [id, region] : expected) EXPECT_EQ(seen[id], region) << id;
  // The page's own script does not see the drag script's world.
  EXPECT_EQ(eval_in_drag_world(w, "typeof window.__norvelShell"), "undefined");
}

TEST_F(chrome_test, the_drag_channel_acts_only_on_a_press_the_display_delivered) {
  http_server server;
  // The whole body is a drag region, so any press on the page would be one the drag channel could
  // act on.
  server.page("/", R"(<!doctype html><body style="margin:0;height:100vh;-webkit-app-region:drag">)");
  auto w = open_frameless_on_top(server.at("/"));
  ASSERT_TRUE(w);
  const position start = *w->outer_position();
  // Even the drag script's own world gets nothing done without the user's press: the requests
  // arrive before the answer to the evaluation that sent them.
  EXPECT_EQ(eval_in_drag_world(w, R"((() => { const c = window.webkit.messageHandlers.norvelShellDrag;
      c.postMessage('move'); c.postMessage('maximize'); c.postMessage('maximize'); return 'sent'; })())"),
            "sent");
  // The pointer sweeps across the page with no button down; had one of the posted requests started
  // a move, the window would trail this motion.
  const std::string sweep = "xdotool mousemove " + std::to_string(start.x + 100) + " " + std::to_string(start.y + 100) +
                            " mousemove " + std::to_string(start.x + 300) + " " + std::to_string(start.y + 250);
  ASSERT_EQ(std::system(sweep.c_str()), 0);
  spin_for(500ms);  // a move, had one started, follows each motion
  // Neither maximize request may have taken effect, and the position must match start exactly.
  EXPECT_FALSE(*w->is_maximized());
  const position now = *w->outer_position();
  EXPECT_EQ(now.x, start.x);
  EXPECT_EQ(now.y, start.y);
}

TEST_F(chrome_test, only_resizable_frameless_windows_have_a_resize_border) {
  http_server server;
  server.page("/", R"(<!doctype html><body style="margin:0;height:100vh">)");
  // A case expects a resize border only when the window is both frameless and resizable.
  struct frame_case {
    const char* name;
    bool decorations;
    bool resizable;
    bool border;
  };
  const frame_case cases[] = {
      {"frameless", false, true, true},
      {"framed", true, true, false},
      {"fixed size", false, false, false},
  };
  // The default seat's pointer is later asked which GDK window lies under it.
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  for (const auto& c : cases) {
    // Each case opens its own window under its own name and destroys it at the end of the
    // iteration, so the windows do not pile up at the same position.
    auto o = options_for(c.name, server.at("/"));
    o.decorations = c.decorations;
    o.resizable = c.resizable;
    o.position = position{200, 150};
    auto w = open(o);
    ASSERT_TRUE(w);
    auto* native = std::dynamic_pointer_cast<gtk::detail::gtk_window>(w)->native_window();
    ASSERT_TRUE(spin_until([&] { return *w->is_visible(); }));
    gtk_window_set_keep_above(native, TRUE);
    // What lies under the pointer one pixel inside the window's left edge: the border, with its
    // resize cursor, or the page.
    const auto under_left_edge = [&]() -> std::string {
      // The toplevel has no GdkWindow until realized; an empty answer makes spin_until try again.
      GdkWindow* toplevel = gtk_widget_get_window(GTK_WIDGET(native));
      if (!toplevel) return "";
      int x = 0, y = 0;
      // The origin is in root coordinates, matching the absolute coordinates xdotool takes.
      gdk_window_get_origin(toplevel, &x, &y);
      const std::string move = "xdotool mousemove " + std::to_string(x + 1) + " " +
                               std::to_string(y + gdk_window_get_height(toplevel) / 2);
      if (std::system(move.c_str()) != 0) return "";
      // A GdkWindow's user data is the widget that owns it, which tells the border's event box
      // apart from the web view.
      GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
      gpointer owner = nullptr;
      if (under) gdk_window_get_user_data(under, &owner);
      // Windows of other toplevels are ignored, since other tests' windows share the display.
      if (!owner || gtk_widget_get_toplevel(GTK_WIDGET(owner)) != GTK_WIDGET(native)) return "";
      if (GTK_IS_EVENT_BOX(owner)) return gdk_window_get_cursor(under) ? "border" : "border without a cursor";
      // Any other owner is reported by its type name so that a failure message shows what the
      // pointer hit.
      return WEBKIT_IS_WEB_VIEW(owner) ? "page" : G_OBJECT_TYPE_NAME(owner);
    };
    const std::string expected = c.border ? "border" : "page";
    std::string seen;
    // Placement and the pointer can lag, so the probe repeats; the assignment keeps the last
    // answer for the failure message.
    spin_until([&] { return (seen = under_left_edge()) == expected; });
    EXPECT_EQ(seen, expected) << c.name;
    ASSERT_TRUE(w->destroy());
  }
}

TEST_F(chrome_test, the_overlay_badge_marks_every_icon_size_and_nullopt_restores_them) {
  http_server server;
  server.page("/", "<!doctype html>");
  auto w = open(options_for("main", server.at("/")));
  ASSERT_TRUE(w);
  auto* gw = std::dynamic_pointer_cast<gtk::detail::gtk_window>(w)->native_window();
  // Reads one pixel through the rowstride; an icon without an alpha channel counts as opaque,
  // alpha 255.
  auto pixel = [](GdkPixbuf* icon, int x, int y) {
    const int n = gdk_pixbuf_get_n_channels(icon);
    const guchar* p = gdk_pixbuf_get_pixels(icon) + y * gdk_pixbuf_get_rowstride(icon) + x * n;
    return std::array<int, 4>{p[0], p[1], p[2], n == 4 ? p[3] : 255};
  };
  // Per icon of the window: its side, the pixel where the badge goes, a pixel outside it.
  using seen = std::tuple<int, std::array<int, 4>, std::array<int, 4>>;
  auto icons = [&] {
    std::vector<seen> out;
    GList* list = gtk_window_get_icon_list(gw);
    for (GList* l = list; l; l = l->next) {
      auto* icon = GDK_PIXBUF(l->data);
      const int side = gdk_pixbuf_get_width(icon);
      EXPECT_EQ(gdk_pixbuf_get_height(icon), side);
      // The badge probe sits at three quarters of the side, (12, 12) on a 16 px icon and (36, 36)
      // on 48 px; the outside probe at seven sixteenths, (7, 7) and (21, 21).
      out.emplace_back(side, pixel(icon, side * 3 / 4, side * 3 / 4), pixel(icon, side * 7 / 16, side * 7 / 16));
    }
    // Only the list is freed; gtk_window_get_icon_list adds no references, so the pixbufs remain
    // the window's.
    g_list_free(list);
    return out;
  };
  // The default icon reads as half-transparent mid grey at both probes, and the badge is opaque
  // red.
  constexpr std::array<int, 4> grey{0x80, 0x80, 0x80, 0x80}, red{0xdc, 0x26, 0x26, 0xff};
  // The default icon and its further sizes, one icon per size, smallest first.
  const auto plain = icons();
  EXPECT_EQ(plain, (std::vector<seen>{{16, grey, grey}, {32, grey, grey}, {48, grey, grey}}));

  // A 16 by 16 badge of opaque red, four bytes per pixel, so 1024 bytes of RGBA.
  image badge;
  badge.width = badge.height = 16;
  for (int i = 0; i < 16 * 16; ++i) badge.rgba.insert(badge.rgba.end(), {0xdc, 0x26, 0x26, 0xff});
  ASSERT_TRUE(w->set_overlay_icon(badge));
  const std::vector<seen> badged{{16, red, grey}, {32, red, grey}, {48, red, grey}};
  EXPECT_EQ(icons(), badged);  // the badge bottom right on every size, the rest untouched
  // A badge that is no image is refused and leaves the icons as they are.
  EXPECT_FALSE(w->set_overlay_icon(image{}));
  EXPECT_EQ(icons(), badged);
  // Clearing the overlay must give back exactly the icons read before any badge was set.
  ASSERT_TRUE(w->set_overlay_icon(std::nullopt));
  EXPECT_EQ(icons(), plain);
}

}  // namespace
}  // namespace norvel::shell::test
