// Test support for the GTK shell: a shell application on the test's main thread, a local HTTP
// server whose pages report back with fetch, and waits that keep the GLib loop turning.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "shell_app.hpp"

namespace norvel::shell::test {

using norvel::test::temp_dir;

// A local HTTP server on an OS-chosen port. Handlers run on its own threads.
class http_server {
 public:
  // Each request to /report files every query parameter's value under its own key, and any Cookie
  // header under the key cookie-header. The CORS header lets a page on another origin fetch it.
  // Handlers run on server threads, so every access to the recorded lists takes m_.
  http_server() {
    server_.Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(m_);
      for (const auto& [k, v] : req.params) reports_[k].push_back(v);
      if (req.has_header("Cookie")) reports_["cookie-header"].push_back(req.get_header_value("Cookie"));
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("ok", "text/plain");
    });
    // The logger sees every request, /report included, and records its path and any User-Agent in
    // arrival order.
    server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lk(m_);
      paths_.push_back(req.path);
      if (req.has_header("User-Agent")) user_agents_.push_back(req.get_header_value("User-Agent"));
    });
    // Binding before the thread starts makes port_ valid as soon as the constructor returns, so
    // base() and at() work before the first request is accepted.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~http_server() {
    // stop() must come first: listen_after_bind returns only once the server is stopped, so
    // joining earlier would block for ever.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // No trailing slash, so paths passed to at() and page() start with '/'. at() dereferences the
  // parse result, so its argument must form a valid address.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  url::url at(const std::string& path) const { return *url::parse(base() + path); }
  int port() const { return port_; }

  void page(const std::string& path, std::string html) {
    server_.Get(path, [html](const httplib::Request&, httplib::Response& res) {
      res.set_content(html, "text/html; charset=utf-8");
    });
  }
  httplib::Server& raw() { return server_; }

  // Returns a copy taken under the lock, empty for a key never reported, so a test can poll it
  // while server threads append.
  std::vector<std::string> reports(const std::string& key) {
    std::lock_guard lk(m_);
    auto it = reports_.find(key);
    return it == reports_.end() ? std::vector<std::string>{} : it->second;
  }
  std::vector<std::string> paths() {
    std::lock_guard lk(m_);
    return paths_;
  }
  std::vector<std::string> user_agents() {
    std::lock_guard lk(m_);
    return user_agents_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex m_;
  std::map<std::string, std::vector<std::string>> reports_;
  std::vector<std::string> paths_;
  std::vector<std::string> user_agents_;
};

// The script a page uses to report a key and value to its server.
inline std::string report_js(const std::string& key, const std::string& value_expr) {
  // value_expr is spliced in as a JavaScript expression and URI-encoded when it runs, while key
  // goes into the query unescaped. The relative /report resolves against the page's address, so it
  // reaches this server from pages served by it.
  return "fetch('/report?" + key + "=' + encodeURIComponent(String(" + value_expr + ")));";
}

class empty_assets final : public asset_table {
 public:
  std::optional<asset> get(std::string_view key) const override {
    if (key == "/hello.html") return asset{"text/html; charset=utf-8", "<!doctype html><title>hello</title>"};
    return std::nullopt;
  }
  std::vector<std::string> keys() const override { return {"/hello.html"}; }
};

inline context test_context() {
  context ctx;
  ctx.config.identifier = "app.norvel.shelltest";
  ctx.config.product_name = "Norvel";
  ctx.assets = std::make_shared<empty_assets>();
  image icon;
  icon.width = icon.height = 16;
  icon.rgba.assign(16 * 16 * 4, 0x80);
  ctx.default_window_icon = icon;
  // Further sizes, one of them the default icon's own.
  for (const std::uint32_t side : {16u, 32u, 48u}) {
    icon.width = icon.height = side;
    // Each icon holds side × side pixels of 4 RGBA bytes, each byte set to 0x80. The icon object
    // is reused, and the 16 entry repeats the default icon's size.
    icon.rgba.assign(std::size_t{side} * side * 4, 0x80);
    ctx.default_window_icon_sizes.push_back(icon);
  }
  return ctx;
}

// Iterates the default main context until `done()` or the limit passes.
inline bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // g_main_context_iteration with may_block TRUE waits until some source fires. This 20 ms timeout
  // wakes it, so done() and the deadline are rechecked at least that often. The result is done()'s
  // last answer, which is false on timeout.
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

// Keeps the loop turning for a while (to see that nothing more arrives).
inline void spin_for(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  spin_until([&] { return std::chrono::steady_clock::now() >= until; });
}

// A shell application whose main thread is the test's.
class shell_fixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static directory lives for the whole process. The XDG variables are set before GTK
    // starts, so the shell's data, cache and config files land under it.
    static const temp_dir home("home");
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }

  void SetUp() override { make_app(builder{}); }

  void make_app(builder b) {
    // A test may call this again with another builder; the assignment replaces the app made in
    // SetUp.
    app_ = std::make_unique<gtk::detail::shell_app>(std::move(b), test_context());
    auto r = app_->init();
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  void TearDown() override {
    if (!app_) return;
    // Destroying every window and turning the loop for 50 ms lets the destruction finish before
    // the next test builds its own app.
    for (auto& w : app_->windows()) (void)w->destroy();
    spin_for(std::chrono::milliseconds(50));
  }

  window_ref open(window_options o) {
    auto w = app_->create_window(std::move(o));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message);
    // A failure is recorded without stopping the test, and a null window_ref is returned, so
    // callers check it before use.
    return w ? *w : nullptr;
  }

  static window_options options_for(const std::string& label, const url::url& start) {
    window_options o;
    o.label = label;
    o.url = webview_url::external(start);
    o.title = label;
    o.inner_size = size{640, 480};
    return o;
  }

  std::unique_ptr<gtk::detail::shell_app> app_;
};

}  // namespace norvel::shell::test
