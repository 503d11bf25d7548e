// A web view harness for the bridge tests and benchmark: one web context with the invoke bridge,
// one web view inside an offscreen window, page loads and script runs that wait on the main loop.
// Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "norvel/shell/gtk/handles.hpp"
#include "norvel/shell/gtk/services.hpp"
#include "test_support.hpp"

namespace norvel::test {

class webkit_harness {
 public:
  explicit webkit_harness(std::function<void(shell::gtk::services::invoke_bridge::call)> on_call) {
    shell::gtk::object_ptr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
    // Test servers use throw-away certificates.
    webkit_website_data_manager_set_tls_errors_policy(data.get(), WEBKIT_TLS_ERRORS_POLICY_IGNORE);
    context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    auto bridge = shell::gtk::services::invoke_bridge::create(loop_, context_.get(), std::move(on_call));
    if (!bridge) g_error("%s", bridge.error().message.c_str());
    bridge_ = std::move(*bridge);
    content_.reset(webkit_user_content_manager_new());
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                         content_.get(), nullptr));
    bridge_->attach(view_);
    window_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    load_changed_ = shell::gtk::connect_signal(
        view_, "load-changed",
        +[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
          if (e == WEBKIT_LOAD_FINISHED) static_cast<webkit_harness*>(self)->loads_++;
        },
        this);
  }
  ~webkit_harness() {
    load_changed_.disconnect();
    gtk_widget_destroy(window_);
    bridge_.reset();
  }
  webkit_harness(const webkit_harness&) = delete;
  webkit_harness& operator=(const webkit_harness&) = delete;

  WebKitWebView* view() const { return view_; }
  shell::gtk::main_loop& loop() { return loop_; }
  const shell::gtk::services::invoke_bridge& bridge() const { return *bridge_; }

  // Loads `address` and waits for the load to finish.
  bool load(const std::string& address) {
    const int before = loads_;
    webkit_web_view_load_uri(view_, address.c_str());
    return run_until([&] { return loads_ > before; });
  }

  // Runs `body` as an async function in the top document and returns its JSON result; an
  // exception gives {"exception": message}.
  nlohmann::json run(const std::string& body) {
    struct state {
      bool done = false;
      nlohmann::json out;
    } st;
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* s = static_cast<state*>(data);
          GError* raw_err = nullptr;
          const shell::gtk::object_ptr<JSCValue> value(
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &raw_err));
          const shell::gtk::error_ptr err(raw_err);
          if (!value) {
            s->out = {{"exception", err ? err->message : "unknown"}};
          } else {
            const shell::gtk::gchar_ptr text(jsc_value_is_undefined(value.get()) ? nullptr
                                                                                 : jsc_value_to_json(value.get(), 0));
            s->out = text ? nlohmann::json::parse(text.get(), nullptr, false) : nlohmann::json();
          }
          s->done = true;
        },
        &st);
    if (!run_until([&] { return st.done; })) return {{"exception", "time-out"}};
    return st.out;
  }

 private:
  shell::gtk::main_loop loop_;  // replies from workers are posted through it
  shell::gtk::object_ptr<WebKitWebContext> context_;
  std::unique_ptr<shell::gtk::services::invoke_bridge> bridge_;
  shell::gtk::object_ptr<WebKitUserContentManager> content_;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  int loads_ = 0;
  shell::gtk::signal_connection load_changed_;
};

}  // namespace norvel::test
