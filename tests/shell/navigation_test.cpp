// The navigation hook's decisions and the navigation-completed watch's statuses.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <thread>

#include "harness.hpp"
#include "norvel/posix/unique_fd.hpp"

namespace norvel::shell::test {
namespace {

using namespace std::chrono_literals;

class navigation_test : public shell_fixture {
 protected:
  // Opens a window on `start` and collects its completed navigations.
  window_ref watch(const std::string& label, const url::url& start, std::vector<navigation_completed>& out,
                   navigation_hook hook = nullptr) {
    auto o = options_for(label, start);
    o.on_navigation = std::move(hook);
    o.on_page_load = [this](window&, const page_load_event& e) {
      page_loads_.push_back((e.event == page_load_event::kind::started ? "started " : "finished ") + e.address.href());
    };
    auto w = open(o);
    if (w) {
      EXPECT_TRUE(w->on_navigation_completed([this, &out](window& win, const navigation_completed& c) {
        out.push_back(c);
        auto u = win.url();
        completed_urls_.push_back(u ? u->href() : "error");
      }));
    }
    return w;
  }

  std::vector<std::string> page_loads_;
  std::vector<std::string> completed_urls_;  // the window's address as the watch saw it
};

// A TCP socket bound to 127.0.0.1 on a port the system chose, which goes to `port`.
posix::unique_fd bind_loopback(int& port) {
  posix::unique_fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A port on which nothing listens.
int closed_port() {
  int port = 0;
  (void)bind_loopback(port);  // closed at once
  return port;
}

TEST_F(navigation_test, a_refused_navigation_leaves_the_page_where_it_was) {
  http_server server;
  server.page("/a", "<!doctype html><title>a</title>");
  server.page("/b", "<!doctype html><script>" + report_js("b_ran", "1") + "</script>");
  std::vector<std::string> asked;
  std::vector<navigation_completed> completed;
  auto w = watch("main", server.at("/a"), completed, [&](const url::url& u) {
    asked.push_back(u.href());
    return u.pathname() != "/b" && u.scheme() != "mailto" && u.host() != "norvel-shell-test.invalid";
  });
  ASSERT_TRUE(spin_until([&] { return completed.size() == 1; }));
  EXPECT_TRUE(completed[0].is_success);

  // Refused at its response (http).
  ASSERT_TRUE(w->eval("location.href = '/b';"));
  ASSERT_TRUE(spin_until([&] { return completed.size() == 2; }));
  EXPECT_FALSE(completed[1].is_success);
  EXPECT_EQ(completed[1].web_error_status, web_error::operation_canceled);
  EXPECT_EQ(completed[1].http_status_code, 0);

  // Refused at the navigation action (a scheme the web view does not load).
  ASSERT_TRUE(w->navigate(*url::parse("mailto:someone@example.test")));
  ASSERT_TRUE(spin_until([&] { return completed.size() == 3; }));
  EXPECT_EQ(completed[2].web_error_status, web_error::operation_canceled);

  // Refused although it never got a response (the host does not resolve): asked once all the same.
  ASSERT_TRUE(w->eval("location.href = 'http://norvel-shell-test.invalid/elsewhere';"));
  ASSERT_TRUE(spin_until([&] { return completed.size() == 4; }));
  EXPECT_EQ(completed[3].web_error_status, web_error::operation_canceled);

  ASSERT_TRUE(w->eval(report_js("still", "location.pathname")));
  ASSERT_TRUE(spin_until([&] { return !server.reports("still").empty(); }));
  EXPECT_EQ(server.reports("still"), std::vector<std::string>{"/a"});
  EXPECT_EQ(w->url()->href(), server.at("/a").href());
  EXPECT_TRUE(server.reports("b_ran").empty());
  const std::vector<std::string> expected{server.at("/a").href(), server.at("/b").href(), "mailto:someone@example.test",
                                          "http://norvel-shell-test.invalid/elsewhere"};
  EXPECT_EQ(asked, expected);
}

// A loopback server that accepts each connection and closes it, after reading the request
// (`read_first`) or at once, with a reset (`reset`) or an orderly close.
class closing_server {
 public:
  closing_server(bool read_first, bool reset) {
    fd_ = bind_loopback(port_);
    ::listen(fd_.get(), 16);
    thread_ = std::thread([this, read_first, reset] {
      for (;;) {
        const posix::unique_fd c(::accept(fd_.get(), nullptr, nullptr));
        if (!c) return;
        if (read_first) {
          char buffer[4096];
          (void)::recv(c.get(), buffer, sizeof buffer, 0);
        }
        if (reset) {
          linger l{1, 0};
          ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
      }
    });
  }
  ~closing_server() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  posix::unique_fd fd_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(navigation_test, failed_loads_report_the_mapped_statuses) {
  http_server server;
  closing_server closes_at_once(false, false), closes_after_request(true, false), resets(true, true);
  struct row {
    const char* name;
    std::string address;
    bool success;
    int status;
    int http;
  };
  const std::vector<row> rows{
      {"refused port", "http://127.0.0.1:" + std::to_string(closed_port()) + "/", false, web_error::cannot_connect, 0},
      // WebKit never connects to some ports: it reports no failure and shows an empty page.
      {"port the engine refuses", "http://127.0.0.1:1/", false, web_error::cannot_connect, 0},
      {"unresolvable host", "http://norvel-shell-test.invalid/", false, web_error::host_name_not_resolved, 0},
      {"answered 404", server.base() + "/missing", false, web_error::unknown, 404},
      {"accepts and closes", closes_at_once.base(), false, web_error::connection_reset, 0},
      {"reads and closes", closes_after_request.base(), false, web_error::connection_reset, 0},
      {"resets", resets.base(), false, web_error::connection_reset, 0},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    page_loads_.clear();
    completed_urls_.clear();
    std::vector<navigation_completed> completed;
    auto w = watch("w" + std::to_string(n++), *url::parse(r.address), completed);
    ASSERT_TRUE(spin_until([&] { return !completed.empty(); }));
    spin_for(200ms);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].is_success, r.success);
    EXPECT_EQ(completed[0].web_error_status, r.status);
    EXPECT_EQ(completed[0].http_status_code, r.http);
    // The failed address is the page's, also at once when the watch hears of the failure.
    EXPECT_EQ(completed_urls_, std::vector<std::string>{url::parse(r.address)->href()});
    // WebKit's error page is no page load of the application's: started and finished once.
    const std::vector<std::string> loads{"started " + url::parse(r.address)->href(),
                                         "finished " + url::parse(r.address)->href()};
    EXPECT_EQ(page_loads_, loads);
    ASSERT_TRUE(w->destroy());
  }
}

TEST_F(navigation_test, a_load_cancelled_by_a_new_navigation_reports_canceled) {
  http_server server;
  std::mutex m;
  std::condition_variable cv;
  bool release = false, slow_asked = false;
  server.raw().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lk(m);
    slow_asked = true;
    cv.notify_all();
    cv.wait_for(lk, 60s, [&] { return release; });
    res.set_content("<!doctype html>late", "text/html");
  });
  server.page("/fast", "<!doctype html>fast");
  std::vector<navigation_completed> completed;
  auto w = watch("main", server.at("/slow"), completed);
  ASSERT_TRUE(spin_until([&] {
    std::lock_guard lk(m);
    return slow_asked;
  }));
  ASSERT_TRUE(w->navigate(server.at("/fast")));
  ASSERT_TRUE(spin_until([&] { return completed.size() == 2; }));
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_FALSE(completed[0].is_success);
  EXPECT_EQ(completed[0].web_error_status, web_error::operation_canceled);
  EXPECT_TRUE(completed[1].is_success);
  EXPECT_EQ(completed[1].http_status_code, 200);
  EXPECT_EQ(w->url()->href(), server.at("/fast").href());
}

}  // namespace
}  // namespace norvel::shell::test
