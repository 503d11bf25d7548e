// Test harness for the embedded pages in a real WebKitGTK web view: the local pages origin served
// from the embedded table, a recording target server, and a window with one web view driven from
// the test's thread (the GTK main thread). Test code only.
#pragma once

#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "norvel/pages/assets.hpp"
#include "common/recording_server.hpp"
#include "norvel/posix/unique_fd.hpp"
#include "norvel/shell/gtk/handles.hpp"

namespace pages_test {

using clock = std::chrono::steady_clock;

// Spins the default main context until `done` holds or `limit` has passed; true when it held.
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = clock::now() + limit;
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = done();
  while (!held && clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  return held;
}

// Spins the main context for a fixed time (only where the test checks that nothing happens).
inline void run_for(std::chrono::milliseconds span) {
  run_until([] { return false; }, span);
}

// The local pages origin: GET and HEAD of the embedded table's keys, 404 for anything else.
class pages_origin {
 public:
  pages_origin() {
    const auto serve = [](const httplib::Request& req, httplib::Response& res) {
      if (const auto a = norvel::pages::lookup_path(req.path)) {
        res.set_content(a->bytes, a->content_type);
      } else {
        res.status = 404;
      }
    };
    server_.Get(".*", serve);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~pages_origin() {
    server_.stop();
    thread_.join();
  }
  pages_origin(const pages_origin&) = delete;
  pages_origin& operator=(const pages_origin&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

using norvel::test::recording_server;

// One undecorated window with one web view in a private (ephemeral) web context.
class page_window {
 public:
  page_window(int width, int height) {
    context_.reset(webkit_web_context_new_ephemeral());
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       if (e == WEBKIT_LOAD_FINISHED) ++static_cast<page_window*>(self)->loads_finished_;
                     }), this);
    g_signal_connect(view_, "resource-load-started",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* r, WebKitURIRequest*, gpointer self) {
                       static_cast<page_window*>(self)->resources_.emplace_back(webkit_web_resource_get_uri(r));
                     }), this);
    gtk_widget_show_all(window_);
  }
  ~page_window() {
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
    run_for(std::chrono::milliseconds(50));
  }
  page_window(const page_window&) = delete;
  page_window& operator=(const page_window&) = delete;

  WebKitWebView* view() const { return view_; }

  // Loads `uri` and waits until it has finished loading.
  bool load(const std::string& uri) {
    const int before = loads_finished_;
    webkit_web_view_load_uri(view_, uri.c_str());
    return run_until([&] { return loads_finished_ > before && !webkit_web_view_is_loading(view_); },
                     std::chrono::seconds(60));
  }

  std::string uri() const {
    const char* u = webkit_web_view_get_uri(view_);
    return u ? u : "";
  }

  // Evaluates `script` in the page and returns its value as text (JSON.stringify it for objects).
  std::optional<std::string> eval(const std::string& script) {
    struct state {
      bool done = false;
      std::optional<std::string> value;
    } st;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          auto* st = static_cast<state*>(data);
          GError* raw_error = nullptr;
          const norvel::shell::gtk::object_ptr<JSCValue> value(
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &raw_error));
          const norvel::shell::gtk::error_ptr error(raw_error);
          if (value) {
            const norvel::shell::gtk::gchar_ptr text(jsc_value_to_string(value.get()));
            st->value = text.get();
          } else {
            g_printerr("script failed: %s\n", error ? error->message : "?");
          }
          st->done = true;
        },
        &st);
    run_until([&] { return st.done; }, std::chrono::seconds(20));
    return st.value;
  }

  // Moves the real pointer to a point of the web view (in CSS pixels at zoom 1).
  void move_pointer_to(int x, int y) {
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_window_present(GTK_WINDOW(window_));
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(view_));
    int origin_x = 0;
    int origin_y = 0;
    gdk_window_get_origin(gdk_window, &origin_x, &origin_y);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
    gdk_device_warp(gdk_seat_get_pointer(seat), gdk_window_get_screen(gdk_window), origin_x + x, origin_y + y);
  }

  // The resources the page has started loading (main resource included).
  const std::vector<std::string>& resources() const { return resources_; }

  // Writes what the web view shows to a PNG file.
  bool snapshot(const std::string& path) {
    struct state {
      bool done = false;
      cairo_surface_t* surface = nullptr;
    } st;
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          auto* st = static_cast<state*>(data);
          st->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
          st->done = true;
        },
        &st);
    run_until([&] { return st.done; }, std::chrono::seconds(20));
    if (!st.surface) return false;
    const bool ok = cairo_surface_write_to_png(st.surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(st.surface);
    return ok;
  }

 private:
  norvel::shell::gtk::object_ptr<WebKitWebContext> context_;
  WebKitWebView* view_ = nullptr;  // owned by the window
  GtkWidget* window_ = nullptr;
  int loads_finished_ = 0;
  std::vector<std::string> resources_;
};

// The form encoding of a query value.
inline std::string form_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace pages_test
