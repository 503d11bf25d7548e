// Windows and their web views: hooks, initialization scripts, user agent, popups, downloads,
// permission requests, window events.
#include <atomic>
#include <fstream>
#include <sstream>

#include "gtk_window.hpp"
#include "harness.hpp"

namespace norvel::shell::test {
namespace {

using namespace std::chrono_literals;

// Adds nothing to shell_fixture; the tests use its app_, open, options_for, spin_until and
// spin_for.
class window_test : public shell_fixture {};

// One page with an iframe: the initialization script runs before page scripts in both documents,
// the user agent reaches scripts and requests, and the page-load, navigation and completion hooks
// fire for the top document only.
TEST_F(window_test, hooks_fire_once_and_scripts_run_first_in_every_frame) {
  http_server server;
  server.page("/", "<!doctype html><script>" + report_js("top", "window.__initMark") +
                       report_js("ua", "navigator.userAgent") + "</script><iframe src='/frame'></iframe>");
  server.page("/frame", "<!doctype html><script>" + report_js("frame", "window.__initMark") + "</script>");

  std::vector<std::pair<page_load_event::kind, std::string>> loads;
  std::vector<std::string> asked;
  std::vector<navigation_completed> completed;
  auto o = options_for("main", server.at("/"));
  // Set before any page script runs, so both documents report 'early' rather than undefined.
  o.initialization_scripts = {"window.__initMark = 'early';"};
  o.user_agent = "NorvelShellTest/1.0 (X11)";
  // Every page-load event is recorded; the iframe's load adds none, which the size-two check below
  // shows.
  o.on_page_load = [&](window& w, const page_load_event& e) {
    EXPECT_EQ(w.label(), "main");
    loads.emplace_back(e.event, e.address.href());
  };
  // Records each address it is asked about and lets the navigation go ahead.
  o.on_navigation = [&](const url::url& u) {
    asked.push_back(u.href());
    return true;
  };
  auto w = open(o);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->on_navigation_completed([&](window&, const navigation_completed& c) { completed.push_back(c); }));
  ASSERT_TRUE(spin_until([&] {
    return !completed.empty() && !server.reports("top").empty() && !server.reports("frame").empty() &&
           !server.reports("ua").empty();
  }));
  // Leaves time for late or repeated hook calls to arrive before the exact counts are checked.
  spin_for(300ms);

  const std::string home = server.at("/").href();
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0], std::make_pair(page_load_event::kind::started, home));
  EXPECT_EQ(loads[1], std::make_pair(page_load_event::kind::finished, home));
  EXPECT_EQ(asked, std::vector<std::string>{home});  // the frame's load is not asked
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(completed[0].is_success);
  EXPECT_EQ(completed[0].http_status_code, 200);
  EXPECT_EQ(server.reports("top"), std::vector<std::string>{"early"});
  EXPECT_EQ(server.reports("frame"), std::vector<std::string>{"early"});
  EXPECT_EQ(server.reports("ua"), std::vector<std::string>{"NorvelShellTest/1.0 (X11)"});
  // Every HTTP request the server saw, the iframe's included, carries the custom user agent, not
  // only navigator.userAgent.
  for (const auto& ua : server.user_agents()) EXPECT_EQ(ua, "NorvelShellTest/1.0 (X11)");
  auto address = w->url();
  ASSERT_TRUE(address);
  EXPECT_EQ(address->href(), home);
}

// A window drawn without the GPU compositor loads and runs its page like any other, and a window
// opened beside it (sharing its web process) keeps the compositor.
TEST_F(window_test, a_window_without_the_gpu_compositor_runs_its_page_beside_one_with_it) {
  http_server server;
  server.page("/", "<!doctype html><script>" + report_js("ran", "location.search") + "</script>");
  auto plain_options = options_for("plain", server.at("/?plain"));
  // Turned off here, this shows up below as the NEVER hardware acceleration policy in the view's
  // WebKit settings.
  plain_options.gpu_compositing = false;
  auto plain = open(plain_options);
  ASSERT_TRUE(plain);
  // The first page reports before the second window opens, so the two reports arrive in a fixed
  // order.
  ASSERT_TRUE(spin_until([&] { return !server.reports("ran").empty(); }));
  auto composited = open(options_for("composited", server.at("/?composited")));
  ASSERT_TRUE(composited);
  ASSERT_TRUE(spin_until([&] { return server.reports("ran").size() == 2; }));
  EXPECT_EQ(server.reports("ran"), (std::vector<std::string>{"?plain", "?composited"}));

  // Reads the policy from the WebKit settings of each window's view, through the GTK window type.
  auto policy = [](const window_ref& w) {
    WebKitWebView* view = std::dynamic_pointer_cast<gtk::detail::gtk_window>(w)->view();
    return webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view));
  };
  EXPECT_EQ(policy(plain), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Only checked as not NEVER, since the test fixes no particular policy for a composited window.
  EXPECT_NE(policy(composited), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// A script of the shell runs in the top document, in the page's own world, with text that needs
// escaping intact; one that throws is dropped and the next one runs.
TEST_F(window_test, shell_scripts_run_in_the_top_document_and_a_throwing_one_is_dropped) {
  http_server server;
  // pageMark is set by the page's own script, so reading it back from a shell script shows the
  // shell script runs in the page's world.
  server.page("/", "<!doctype html><script>window.pageMark = 'page';</script><iframe src='/frame'></iframe>");
  server.page("/frame", "<!doctype html><script>" + report_js("frame", "1") + "</script>");
  std::vector<navigation_completed> completed;
  auto w = open(options_for("main", server.at("/")));
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->on_navigation_completed([&](window&, const navigation_completed& c) { completed.push_back(c); }));
  ASSERT_TRUE(spin_until([&] { return !completed.empty() && !server.reports("frame").empty(); }));

  // eval reports success even though this script throws, and the next eval still runs.
  ASSERT_TRUE(w->eval("throw new Error('dropped');"));
  // A non-ASCII letter, a backslash, a quote and a line separator, as the script's own text.
  ASSERT_TRUE(w->eval(R"JS(var text = 'é \\ \'' + '\u2028';)JS" +
                      report_js("ran", "[window === window.top, window.pageMark, text].join('|')")));
  ASSERT_TRUE(spin_until([&] { return !server.reports("ran").empty(); }));
  // window === window.top being true shows the script ran in the top document and not in the
  // iframe.
  EXPECT_EQ(server.reports("ran"), std::vector<std::string>{"true|page|é \\ '\u2028"});
}

TEST_F(window_test, a_taken_label_fails_and_the_first_window_stays) {
  http_server server;
  server.page("/", "<!doctype html>");
  auto w = open(options_for("main", server.at("/")));
  ASSERT_TRUE(w);
  // Called on app_ directly, so the failure comes back as a value instead of failing an assertion
  // in open.
  auto again = app_->create_window(options_for("main", server.at("/")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, errc::label_taken);
  // The label still maps to the first window, and no second window was registered.
  EXPECT_EQ(app_->get_window("main"), w);
  EXPECT_EQ(app_->windows().size(), 1u);
}

TEST_F(window_test, a_popup_shares_the_session_and_gets_the_requested_geometry) {
  http_server server;
  server.page("/opener", "<!doctype html><script>document.cookie = 'sid=abc; path=/';</script>");
  server.page("/popup", "<!doctype html><script>" + report_js("popup_cookie", "document.cookie") +
                            report_js("popup_scripts", "[typeof window.__openerScript, typeof window.__popupScript]") +
                            "</script>");
  std::vector<std::string> requested;
  window_ref popup;
  auto o = options_for("main", server.at("/opener"));
  o.initialization_scripts = {"window.__openerScript = 1;"};
  o.user_agent = "Opener/1.0";  // its own, as a window whose scripts stay out of its popups has
  // The hook builds the popup itself, links it to its opener through f.opener, and hands it back
  // so the engine loads the popup's page into it.
  o.on_new_window = [&](const url::url& u, const new_window_features& f) {
    requested.push_back(u.href());
    auto po = options_for("popup-0", u);
    // With no size of its own, the popup is expected to take the 420 by 310 asked for in
    // window.open.
    po.inner_size.reset();
    po.opener = f.opener;
    po.initialization_scripts = {"window.__popupScript = 1;"};
    auto built = app_->create_window(po);
    if (!built) return new_window_response::deny();
    popup = *built;
    return new_window_response::with(*built);
  };
  std::vector<navigation_completed> completed;
  auto w = open(o);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->on_navigation_completed([&](window&, const navigation_completed& c) { completed.push_back(c); }));
  ASSERT_TRUE(spin_until([&] { return !completed.empty(); }));

  // The page's cookie reaches the network process's store on its own schedule.
  result<std::vector<cookie>> jar = std::vector<cookie>{};
  // jar starts as an empty vector, so the loop keeps polling until the cookie appears; an error
  // also ends the wait, and the assertion below then reports it.
  ASSERT_TRUE(spin_until([&] {
    jar = w->cookies(server.at("/opener"));
    return !jar || !jar->empty();
  }));
  ASSERT_TRUE(jar);
  ASSERT_EQ(jar->size(), 1u);
  EXPECT_EQ((*jar)[0].name, "sid");
  EXPECT_EQ((*jar)[0].value, "abc");

  // eval returns before the popup exists; the popup page's own report is what the test waits for.
  ASSERT_TRUE(w->eval("window.open('/popup', '_blank', 'width=420,height=310,left=30,top=40');"));
  ASSERT_TRUE(spin_until([&] { return !server.reports("popup_cookie").empty(); }));
  EXPECT_EQ(requested, std::vector<std::string>{server.at("/popup").href()});
  // The popup sees the opener's cookie, so both windows share one cookie store.
  EXPECT_EQ(server.reports("popup_cookie"), std::vector<std::string>{"sid=abc"});
  // WebKit builds the popup's page from its opener's configuration, so the popup inherits its
  // opener's scripts; each window's scripts run only in that window's documents, so neither runs.
  ASSERT_TRUE(spin_until([&] { return !server.reports("popup_scripts").empty(); }));
  EXPECT_EQ(server.reports("popup_scripts"), std::vector<std::string>{"undefined,undefined"});
  ASSERT_TRUE(popup);
  EXPECT_EQ(app_->get_window("popup-0"), popup);
  // Polled, since the size is only expected to reach 420 by 310 some time after the popup's page
  // has reported.
  ASSERT_TRUE(spin_until([&] {
    auto s = popup->inner_size();
    return s && *s == size{420, 310};
  }));
  auto visible = popup->is_visible();
  ASSERT_TRUE(visible);
  EXPECT_TRUE(*visible);
}

TEST_F(window_test, a_denied_new_window_opens_nothing) {
  http_server server;
  server.page("/", "<!doctype html>");
  server.page("/popup", "<!doctype html><script>" + report_js("opened", "1") + "</script>");
  int asked = 0;
  auto o = options_for("main", server.at("/"));
  o.on_new_window = [&](const url::url&, const new_window_features&) {
    ++asked;
    return new_window_response::deny();
  };
  bool loaded = false;
  o.on_page_load = [&](window&, const page_load_event& e) { loaded |= e.event == page_load_event::kind::finished; };
  auto w = open(o);
  ASSERT_TRUE(spin_until([&] { return loaded; }));
  // The report is sent by the same script after window.open, so when it arrives the hook has
  // already denied the popup.
  ASSERT_TRUE(w->eval("window.open('/popup'); " + report_js("after", "1")));
  ASSERT_TRUE(spin_until([&] { return !server.reports("after").empty(); }));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(app_->windows().size(), 1u);
  // No report from /popup means its page never ran in any window.
  EXPECT_TRUE(server.reports("opened").empty());
}

TEST_F(window_test, a_download_lands_where_the_hook_says) {
  http_server server;
  server.page("/", "<!doctype html>");
  // The attachment Content-Disposition turns navigating to this address into a download.
  server.raw().Get("/report.csv", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"report.csv\"");
    res.set_content("a,b\n1,2\n", "text/csv");
  });
  const temp_dir scratch("download");
  const auto& folder = scratch.path();
  std::vector<download_event> events;
  std::vector<navigation_completed> completed;
  auto o = options_for("main", server.at("/"));
  o.on_download = [&](window& w, download_event& e) {
    EXPECT_EQ(w.label(), "main");
    // The event is copied before the destination is changed, so events[0] keeps the suggested
    // name, report.csv, checked below.
    events.push_back(e);
    if (e.event == download_event::kind::requested) e.destination = folder / "saved.csv";
    return true;
  };
  auto w = open(o);
  ASSERT_TRUE(w->on_navigation_completed([&](window&, const navigation_completed& c) { completed.push_back(c); }));
  // The first page must finish first, so that completed[1] belongs to the navigation that becomes
  // the download.
  ASSERT_TRUE(spin_until([&] { return completed.size() == 1; }));
  ASSERT_TRUE(w->navigate(server.at("/report.csv")));
  // Waits for both the requested and the finished download events and for the second navigation to
  // complete.
  ASSERT_TRUE(spin_until([&] { return events.size() == 2 && completed.size() == 2; }));

  EXPECT_EQ(events[0].event, download_event::kind::requested);
  EXPECT_EQ(events[0].address, server.at("/report.csv").href());
  EXPECT_EQ(events[0].destination.filename(), "report.csv");
  EXPECT_EQ(events[1].event, download_event::kind::finished);
  EXPECT_TRUE(events[1].success);
  ASSERT_TRUE(events[1].path);
  // The file lands at the path the hook set, not at the suggested name.
  EXPECT_EQ(*events[1].path, folder / "saved.csv");
  std::ifstream in(folder / "saved.csv");
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "a,b\n1,2\n");
  // The page load that turned into the download ends as canceled; the page stays.
  EXPECT_FALSE(completed[1].is_success);
  EXPECT_EQ(completed[1].web_error_status, web_error::operation_canceled);
  EXPECT_EQ(w->url()->href(), server.at("/").href());
}

TEST_F(window_test, a_permission_request_is_denied_without_a_prompt) {
  http_server server;
  server.page("/", "<!doctype html><script>navigator.geolocation.getCurrentPosition(function () {" +
                       report_js("permission", "'granted'") + "}, function (e) {" + report_js("permission", "e.code") +
                       "});</script>");
  std::vector<permission_kind> asked;
  auto o = options_for("main", server.at("/"));
  // Every request is answered with deny, and no prompt is shown.
  o.on_permission_request = [&](window&, permission_kind k) {
    asked.push_back(k);
    return permission_state::deny;
  };
  auto w = open(o);
  ASSERT_TRUE(spin_until([&] { return !server.reports("permission").empty(); }));
  EXPECT_EQ(server.reports("permission"), std::vector<std::string>{"1"});  // PERMISSION_DENIED
  // The hook was asked once, and only for geolocation.
  EXPECT_EQ(asked, std::vector<permission_kind>{permission_kind::geolocation});
}

TEST_F(window_test, maximize_and_restore_each_give_one_resize) {
  http_server server;
  server.page("/", "<!doctype html>");
  auto o = options_for("main", server.at("/"));
  auto w = open(o);
  ASSERT_TRUE(w);
  std::vector<size> resizes;
  w->on_window_event([&](const window_event& e) {
    if (e.event == window_event::kind::resized) resizes.push_back(e.size);
  });
  // The first resize arrives when the window is mapped.
  ASSERT_TRUE(spin_until([&] { return !resizes.empty(); }));  // mapped
  // Lets any further resizes from mapping settle, so the last one is the normal size.
  spin_for(300ms);
  const size normal = resizes.back();
  EXPECT_EQ(normal, (size{640, 480}));
  resizes.clear();

  ASSERT_TRUE(w->maximize());
  ASSERT_TRUE(spin_until([&] { return *w->is_maximized() && !resizes.empty(); }));
  // Waits past the first resize so that any extra ones would be caught; exactly one must have
  // come.
  spin_for(500ms);
  ASSERT_EQ(resizes.size(), 1u);
  EXPECT_GT(resizes[0].width, normal.width);
  // The size reported by the event matches what inner_size now returns.
  EXPECT_EQ(*w->inner_size(), resizes[0]);
  resizes.clear();

  ASSERT_TRUE(w->unmaximize());
  ASSERT_TRUE(spin_until([&] { return !*w->is_maximized() && !resizes.empty(); }));
  spin_for(500ms);
  ASSERT_EQ(resizes.size(), 1u);
  // Restoring gives back exactly the size from before maximizing.
  EXPECT_EQ(resizes[0], normal);
}

// A close the user asks for goes through the page (a blank page is loaded in its place, which
// runs its beforeunload handler first): the close request comes once, while the window still
// answers with the page being closed, whichever way the close was asked for, also twice in a row
// or on a window whose page has not loaded yet.
TEST_F(window_test, a_close_comes_once_with_the_page_being_closed) {
  http_server server;
  // The beforeunload handler makes the close run through the page's unload.
  server.page("/orders", "<!doctype html><title>orders</title>"
                         "<script>addEventListener('beforeunload', () => {});</script>");
  struct close_case {
    const char* name;
    bool wait_for_the_page;
    std::function<void(gtk::detail::gtk_window&)> close;
  };
  const close_case cases[] = {
      {"close()", true, [](gtk::detail::gtk_window& w) { ASSERT_TRUE(w.close()); }},
      {"the window manager", true,
       [](gtk::detail::gtk_window& w) {
         // Simulates a close from the window manager by dispatching a delete event to the window's
         // GDK window.
         GdkEvent* e = gdk_event_new(GDK_DELETE);
         // gdk_event_free releases the event's window reference, so a reference is taken here to
         // balance it.
         e->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w.native_window()))));
         gtk_main_do_event(e);
         gdk_event_free(e);
       }},
      {"asked twice", true,
       [](gtk::detail::gtk_window& w) {
         ASSERT_TRUE(w.close());
         ASSERT_TRUE(w.close());
       }},
      {"before the page has loaded", false, [](gtk::detail::gtk_window& w) { ASSERT_TRUE(w.close()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool loaded = false;
    auto o = options_for("main", server.at("/orders?tab=2"));
    o.on_page_load = [&](window&, const page_load_event& e) { loaded = e.event == page_load_event::kind::finished; };
    // A static cast is used because the close cases need the GTK window's own members, such as
    // native_window.
    auto w = std::static_pointer_cast<gtk::detail::gtk_window>(open(o));
    ASSERT_TRUE(w);
    std::vector<std::string> asked_at;
    bool destroyed = false;
    // The handler reads the URL through a raw pointer, so it holds no window reference of its own.
    w->on_window_event([&, raw = w.get()](const window_event& e) {
      // The URL is read at the moment of the request, when it must still be the orders page and
      // not the blank page loaded for the close.
      if (e.event == window_event::kind::close_requested) asked_at.push_back(raw->url()->href());
      if (e.event == window_event::kind::destroyed) destroyed = true;
    });
    if (c.wait_for_the_page) {
      ASSERT_TRUE(spin_until([&] { return loaded; }));
    }
    c.close(*w);
    ASSERT_TRUE(spin_until([&] { return destroyed; }));
    // Leaves time for a second close request to show up after destruction.
    spin_for(200ms);
    ASSERT_EQ(asked_at.size(), 1u);
    // The URL is checked only in cases where the page was waited for.
    if (c.wait_for_the_page) {
      EXPECT_EQ(asked_at[0], server.at("/orders?tab=2").href());
    }
  }
}

TEST_F(window_test, overlay_icon_attention_and_native_handle) {
  http_server server;
  server.page("/", "<!doctype html>");
  auto w = open(options_for("main", server.at("/")));
  ASSERT_TRUE(w);
  // The native handle must be present and nonzero.
  auto xid = w->native_handle();
  ASSERT_TRUE(xid);
  EXPECT_NE(*xid, 0u);
  // A one-by-one image is set as the overlay icon, then cleared again with nullopt.
  EXPECT_TRUE(w->set_overlay_icon(image{1, 1, {0xdc, 0x26, 0x26, 0xff}}));
  EXPECT_TRUE(w->set_overlay_icon(std::nullopt));
  EXPECT_TRUE(w->request_user_attention());
  auto monitors = w->monitors();
  ASSERT_TRUE(monitors);
  ASSERT_FALSE(monitors->empty());
  // Expects the first monitor to be 1920 by 1080, the display the tests run against.
  EXPECT_EQ((*monitors)[0].size, (size{1920, 1080}));
}

}  // namespace
}  // namespace norvel::shell::test

namespace norvel::shell::test {
namespace {

TEST_F(window_test, a_window_minimized_before_it_is_shown_appears_minimized) {
  http_server server;
  server.page("/", "<!doctype html>");
  auto o = options_for("main", server.at("/"));
  // Created hidden, so the minimize below takes effect before the window is first shown.
  o.visible = false;
  o.decorations = false;
  o.transparent = true;
  o.min_inner_size = size{320, 240};
  auto w = open(o);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->minimize());
  ASSERT_TRUE(w->show());
  // Once shown, the window must be both visible and minimized.
  ASSERT_TRUE(spin_until([&] { return *w->is_visible() && *w->is_minimized(); }));
  ASSERT_TRUE(w->unminimize());
  // Unminimizing must then clear the minimized state.
  ASSERT_TRUE(spin_until([&] { return !*w->is_minimized(); }));
}

}  // namespace
}  // namespace norvel::shell::test

namespace norvel::shell::test {
namespace {

// Every widget of a window, the engine's own internal ones included.
void collect_widgets(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  // The widget itself is recorded before its children.
  out.push_back(widget);
  // Widgets that are not containers have no children to walk.
  if (!GTK_IS_CONTAINER(widget)) return;
  // gtk_container_forall also visits internal children, which gtk_container_foreach skips, so
  // widgets the engine keeps inside the view are reached.
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) { collect_widgets(child, *static_cast<std::vector<GtkWidget*>*>(data)); },
      &out);
}

// A popup that its opener closes leaves nothing behind: every widget of its window, those the web
// engine keeps inside the web view included, is finalized while the opener stays open.
TEST_F(window_test, a_closed_popup_releases_every_widget_it_had) {
  http_server server;
  server.page("/", "<!doctype html>");
  server.page("/popup", "<!doctype html><script>" + report_js("popup", "1") + "</script>");
  window_ref popup;
  auto o = options_for("main", server.at("/"));
  o.on_new_window = [&](const url::url& u, const new_window_features& f) {
    auto po = options_for("popup-0", u);
    po.opener = f.opener;
    auto built = app_->create_window(po);
    if (!built) return new_window_response::deny();
    popup = *built;
    return new_window_response::with(*built);
  };
  bool loaded = false;
  o.on_page_load = [&](window&, const page_load_event& e) { loaded |= e.event == page_load_event::kind::finished; };
  auto w = open(o);
  ASSERT_TRUE(spin_until([&] { return loaded; }));
  ASSERT_TRUE(w->eval("window.__popup = window.open('/popup', '_blank', 'width=300,height=200');"));
  ASSERT_TRUE(spin_until([&] { return !server.reports("popup").empty(); }));
  ASSERT_TRUE(popup);

  std::vector<GtkWidget*> widgets;
  collect_widgets(GTK_WIDGET(std::dynamic_pointer_cast<gtk::detail::gtk_window>(popup)->native_window()), widgets);
  // More than two widgets means the walk went past the window and its direct child.
  ASSERT_GT(widgets.size(), 2u);
  struct watched {
    std::string type;
    bool finalized = false;
  };
  // Each record is held by a unique_ptr, so its address, passed as qdata, stays fixed while the
  // vector grows.
  std::vector<std::unique_ptr<watched>> watches;
  static const GQuark watch = g_quark_from_static_string("norvel-test-finalized");
  for (GtkWidget* widget : widgets) {
    watches.push_back(std::make_unique<watched>(watched{G_OBJECT_TYPE_NAME(widget)}));
    // The destroy notify runs when the widget's data is cleared at finalization, and marks its
    // record finalized.
    g_object_set_qdata_full(G_OBJECT(widget), watch, watches.back().get(),
                            [](gpointer data) { static_cast<watched*>(data)->finalized = true; });
  }
  // Lists the type names of widgets not yet finalized, to use in the failure message.
  auto left = [&] {
    std::string names;
    for (const auto& w : watches) {
      if (!w->finalized) names += " " + w->type;
    }
    return names;
  };
  bool destroyed = false;
  popup->on_window_event(
      [&](const window_event& e) { destroyed = destroyed || e.event == window_event::kind::destroyed; });
  // The test drops its own reference before the close, so it does not keep the popup's widgets
  // alive.
  popup.reset();
  // The page closes the popup through the handle kept from window.open.
  ASSERT_TRUE(w->eval("window.__popup.close();"));
  ASSERT_TRUE(spin_until([&] { return destroyed; }));
  // The result is not asserted; the check below names any widget still alive.
  spin_until([&] { return left().empty(); }, std::chrono::seconds(10));
  EXPECT_EQ(left(), "") << "widgets of the closed popup still alive";
  // Only the opener is left registered.
  EXPECT_EQ(app_->windows().size(), 1u);
}

// The last reference to a destroyed window may go on any thread (a task that kept it); its GTK
// window and web view are still released on the main thread, never on that thread, whichever of
// the two threads runs first.
TEST_F(window_test, the_last_reference_dropped_on_another_thread_releases_on_the_main_thread) {
  constexpr int rounds = 10;
  http_server server;
  server.page("/", "<!doctype html>");
  // Several rounds, each with a fresh label, since either thread may finish its part first.
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE(i);
    const std::string label = "kept-by-a-task-" + std::to_string(i);
    auto w = open(options_for(label, server.at("/")));
    ASSERT_TRUE(w);
    // The native window is taken before destroy, so it can be watched for finalization.
    GtkWindow* native = std::dynamic_pointer_cast<gtk::detail::gtk_window>(w)->native_window();
    ASSERT_NE(native, nullptr);
    struct finalized {
      std::atomic<bool> done{false};
      std::thread::id on;
    } record;
    // The weak reference notify runs during finalization and records the thread it ran on.
    g_object_weak_ref(
        G_OBJECT(native),
        [](gpointer data, GObject*) {
          auto* r = static_cast<finalized*>(data);
          r->on = std::this_thread::get_id();
          r->done = true;
        },
        &record);
    bool destroyed = false;
    w->on_window_event(
        [&](const window_event& e) { destroyed = destroyed || e.event == window_event::kind::destroyed; });
    // The window is destroyed while the test still holds its reference.
    ASSERT_TRUE(w->destroy());
    ASSERT_TRUE(spin_until([&] { return destroyed; }));
    // The reference is moved into the thread, so the reset there drops the last one.
    std::thread task([kept = std::move(w)]() mutable { kept.reset(); });
    // The main loop keeps turning while it waits, so a release posted to the main thread can run;
    // record outlives both, since the wait and the join happen before it goes out of scope.
    const bool released = spin_until([&] { return record.done.load(); });
    task.join();
    ASSERT_TRUE(released);
    // Finalization happened on this thread, the one running the main loop.
    EXPECT_EQ(record.on, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace norvel::shell::test
