// The server probe against local servers: any answer counts, whatever its status or headers (a
// redirect is not followed), and nothing else does (a refused connection, a server that never
// answers, past the deadline); one HEAD request, past every cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "common/recording_server.hpp"
#include "norvel/shell/gtk/services.hpp"

namespace {

using namespace std::chrono_literals;
using norvel::test::recording_server;

// The deadline for cases that are expected to answer; it is generous so that a slow machine does
// not fail them.
constexpr auto time_limit = 10s;

// Throwing makes a bad literal fail the test instead of producing an empty URL.
norvel::url::url address(const std::string& text) {
  auto parsed = norvel::url::parse(text);
  if (!parsed) throw std::runtime_error("not a URL: " + text);
  return *parsed;
}

// The head is lowercased, and the field must be a whole line, with CRLF before it and CRLF or the
// end after it. So "cache-control: no-cache" matches but "cache-control: no-cache, private" does
// not.
bool has_field(std::string head, const std::string& field) {
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return head.find("\r\n" + field + "\r\n") != std::string::npos || head.ends_with("\r\n" + field);
}

// Every answer is one, however it forbids other origins to read it or says the page is not there.
TEST(ServerProbe, AnyAnswerCounts) {
  const struct {
    const char* name;
    int status;
    const char* fields;
  } answers[] = {
      {"plain", 200, ""},
      {"same-origin resources only", 200, "Cross-Origin-Resource-Policy: same-origin\r\n"},
      {"every isolation header", 200,
       "Cross-Origin-Resource-Policy: same-origin\r\nCross-Origin-Embedder-Policy: require-corp\r\n"
       "Cross-Origin-Opener-Policy: same-origin\r\nContent-Security-Policy: default-src 'none'\r\n"
       "X-Frame-Options: DENY\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"},
      {"to the login page", 302, "Location: http://127.0.0.1:1/login\r\n"},
      {"not found", 404, ""},
      {"server error", 500, ""},
      {"unavailable", 503, "Retry-After: 120\r\n"},
  };
  // One probe is reused for every server in turn.
  norvel::shell::gtk::services::soup_probe probe;
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    // Each server answers its row's status with the extra header lines added.
    recording_server server(recording_server::mode::answer, a.status, a.fields);
    // The path and the query must reach the server unchanged as the request target.
    EXPECT_TRUE(probe.answers(address(server.origin() + "/orders?tab=2"), std::chrono::steady_clock::now() + time_limit));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);  // a redirect is not followed
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].target, "/orders?tab=2");
    EXPECT_TRUE(has_field(requests[0].head, "cache-control: no-cache")) << requests[0].head;
  }
}

TEST(ServerProbe, NoAnswerDoesNot) {
  norvel::shell::gtk::services::soup_probe probe;
  {
    SCOPED_TRACE("the connection is reset");
    // The server resets each connection instead of answering.
    recording_server server(recording_server::mode::drop);
    EXPECT_FALSE(probe.answers(address(server.origin() + "/"), std::chrono::steady_clock::now() + time_limit));
  }
  {
    SCOPED_TRACE("nothing listens");
    std::string origin;
    {
      // The server is destroyed at once, so its port has no listener when the probe tries it.
      recording_server gone(recording_server::mode::answer);
      origin = gone.origin();
    }
    EXPECT_FALSE(probe.answers(address(origin + "/"), std::chrono::steady_clock::now() + time_limit));
  }
  {
    SCOPED_TRACE("the server takes the request and never answers: given up at the deadline");
    recording_server server(recording_server::mode::hold);
    // The short deadline keeps this case quick. The check below shows that the probe did not
    // return before the deadline.
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    EXPECT_FALSE(probe.answers(address(server.origin() + "/slow"), deadline));
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    // The request was sent, so the failure comes from the deadline and not from a failed
    // connection.
    ASSERT_EQ(server.requests().size(), 1u);
  }
  {
    SCOPED_TRACE("a deadline already past asks nothing");
    recording_server server(recording_server::mode::answer);
    // A deadline that has already passed gives false without connecting at all.
    EXPECT_FALSE(probe.answers(address(server.origin() + "/"), std::chrono::steady_clock::now() - 1s));
    EXPECT_TRUE(server.requests().empty());
  }
}

}  // namespace
