/*
 * Tests pages_server, which serves a fixed map of assets over HTTP on the loopback address. SetUp
 * starts a server on two HTML pages and one binary PNG, and opens a new libsoup session. request()
 * joins the server's origin and a path, sends the message asynchronously, and pumps the main
 * context until the callback has filled an answer. The tests check the origin's form, exact key
 * matching that ignores the query, HEAD headers with no body, and 404 and 405 answers.
 */
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include "norvel/shell/gtk/handles.hpp"
#include "norvel/shell/gtk/services.hpp"
#include "test_support.hpp"

namespace services = norvel::shell::gtk::services;
using norvel::shell::gtk::bytes_ptr;
using norvel::shell::gtk::error_ptr;
using norvel::shell::gtk::object_ptr;

namespace {

// A header that is absent is recorded as an empty string.
struct answer {
  guint status = 0;
  std::string content_type;
  std::string content_length;
  std::string body;
};

class pages_server_test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto assets = std::make_shared<norvel::test::map_assets>(std::map<std::string, norvel::shell::asset>{
        {"/splash.html", {"text/html; charset=utf-8", "<!doctype html><p>splash</p>"}},
        {"/offline.html", {"text/html; charset=utf-8", "<!doctype html><p>offline</p>"}},
        {"/icon.png", {"image/png", std::string("\x89PNG\r\n\x1a\n\0\0binary", 16)}},
    });
    auto started = services::pages_server::start(assets);
    ASSERT_TRUE(started) << started.error().message;
    server = std::move(*started);
    session.reset(soup_session_new());
  }
  // The session is dropped first; the server goes when the fixture is destroyed.
  void TearDown() override { session.reset(); }

  answer request(const char* method, const std::string& path) {
    // href ends in "/", so the leading slash is cut off the path. For example, "//splash.html"
    // becomes ".../" plus "/splash.html", which keeps its double slash.
    const std::string address = server->origin().href() + path.substr(1);
    // soup_message_new returns null for an address it cannot parse, and the expectation reports
    // that address.
    const object_ptr<SoupMessage> msg(soup_message_new(method, address.c_str()));
    EXPECT_NE(msg, nullptr) << address;
    // The state lives on this stack frame, which is safe because request does not return until the
    // callback has set done.
    struct state {
      SoupMessage* msg;
      answer out;
      bool done = false;
    } st{msg.get(), {}, false};
    soup_session_send_and_read_async(
        session.get(), msg.get(), G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* s = static_cast<state*>(data);
          GError* err = nullptr;
          const bytes_ptr bytes(soup_session_send_and_read_finish(SOUP_SESSION(source), res, &err));
          // A transport error is freed here and is not reported; the test sees it only through the
          // status.
          const error_ptr dropped(err);  // a failed request shows in the status
          if (bytes) {
            gsize size = 0;
            const char* p = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
            // An empty body can give a null data pointer, which is replaced by an empty string.
            s->out.body.assign(p ? p : "", size);
          }
          s->out.status = soup_message_get_status(s->msg);
          SoupMessageHeaders* h = soup_message_get_response_headers(s->msg);
          const char* ct = soup_message_headers_get_one(h, "Content-Type");
          const char* cl = soup_message_headers_get_one(h, "Content-Length");
          s->out.content_type = ct ? ct : "";
          s->out.content_length = cl ? cl : "";
          s->done = true;
        },
        &st);
    EXPECT_TRUE(norvel::test::run_until([&] { return st.done; }));
    return st.out;
  }

  std::unique_ptr<services::pages_server> server;
  object_ptr<SoupSession> session;
};

TEST_F(pages_server_test, origin_is_loopback_with_a_chosen_port) {
  const auto& o = server->origin();
  EXPECT_EQ(o.scheme(), "http");
  EXPECT_EQ(o.host(), "127.0.0.1");
  ASSERT_TRUE(o.port().has_value());
  EXPECT_GT(*o.port(), 0);
  EXPECT_EQ(o.pathname(), "/");
  // With no path of its own, the origin's href is the scheme, host and port followed by "/".
  EXPECT_EQ(o.href(), "http://127.0.0.1:" + std::to_string(*o.port()) + "/");
}

TEST_F(pages_server_test, get_answers_each_key_with_its_content_type_and_ignores_the_query) {
  struct row {
    std::string path, content_type, body;
  } rows[] = {
      {"/splash.html", "text/html; charset=utf-8", "<!doctype html><p>splash</p>"},
      {"/offline.html?to=https%3A%2F%2Fx.test%2F&lang=en", "text/html; charset=utf-8", "<!doctype html><p>offline</p>"},
      {"/icon.png", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0binary", 16)},
  };
  for (const auto& r : rows) {
    auto a = request("GET", r.path);
    EXPECT_EQ(a.status, 200u) << r.path;
    EXPECT_EQ(a.content_type, r.content_type) << r.path;
    EXPECT_EQ(a.body, r.body) << r.path;
  }
}

TEST_F(pages_server_test, head_answers_headers_without_a_body) {
  auto a = request("HEAD", "/offline.html?lang=id");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
  // The length is that of the GET body, 29 bytes, even though no body is sent.
  EXPECT_EQ(a.content_length, std::to_string(std::string("<!doctype html><p>offline</p>").size()));
  EXPECT_EQ(a.body, "");
}

TEST_F(pages_server_test, other_paths_are_not_found_and_other_methods_not_allowed) {
  // Keys match exactly, so the root, a different case, a trailing slash and a double slash are all
  // 404.
  for (const char* path : {"/", "/missing.html", "/SPLASH.HTML", "/splash.html/", "//splash.html"}) {
    EXPECT_EQ(request("GET", path).status, 404u) << path;
  }
  EXPECT_EQ(request("HEAD", "/nothing").status, 404u);
  // Other methods get 405 even for a key that exists.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    EXPECT_EQ(request(method, "/splash.html").status, 405u) << method;
  }
}

}  // namespace
