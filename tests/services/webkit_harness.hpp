// A web view harness for the bridge tests and benchmark: one web context with the invoke bridge,
// one web view inside an offscreen window, page loads and script runs that wait on the main loop.
// Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "norvel/shell/gtk/services.hpp"
#include "test_support.hpp"

namespace norvel::test {

class webkit_harness {
 public:
  explicit webkit_harness(std::function<void(shell::gtk::services::invoke_bridge::call)> on_call) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    // Test servers use throw-away certificates.
    webkit_website_data_manager_set_tls_errors_policy(data, WEBKIT_TLS_ERRORS_POLICY_IGNORE);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    auto bridge = shell::gtk::services::invoke_bridge::create(context_, std::move(on_call));
    if (!bridge) g_error("%s", bridge.error().message.c_str());
    bridge_ = std::move(*bridge);
    content_ = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_, nullptr));
    bridge_->attach(view_);
    window_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       if (e == WEBKIT_LOAD_FINISHED) static_cast<webkit_harness*>(self)->loads_++;
                     }),
                     this);
  }
  ~webkit_harness() {
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
    bridge_.reset();
    g_object_unref(content_);
    g_object_unref(context_);
  }
  webkit_harness(const webkit_harness&) = delete;
  webkit_harness& operator=(const webkit_harness&) = delete;

  WebKitWebView* view() const { return view_; }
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
          GError* err = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
          if (!value) {
            s->out = {{"exception", err ? err->message : "unknown"}};
          } else {
            char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            s->out = text ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
            g_free(text);
            g_object_unref(value);
          }
          if (err) g_error_free(err);
          s->done = true;
        },
        &st);
    if (!run_until([&] { return st.done; })) return {{"exception", "time-out"}};
    return st.out;
  }

 private:
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<shell::gtk::services::invoke_bridge> bridge_;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  int loads_ = 0;
};

}  // namespace norvel::test
