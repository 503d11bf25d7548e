// The update client against a local HTTPS server whose certificate comes from the test's own
// authority: settings, the check, the download with its progress and length rules, cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "norvel/update/client.hpp"
#include "support.hpp"

namespace up = norvel::update;
namespace t = norvel::update::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Every check compares the manifest's version with this 0.2.0, which has no pre-release or build
// parts, so a "0.3.0" manifest is an update and "0.2.0" is not.
const norvel::semver::version current{0, 2, 0, {}, {}};

// The last key build_platform maps to; the fixture's manifests list the package only under this
// key, so the check must look it up to find the package.
std::string platform_key() { return up::platform_keys(up::build_platform()).back(); }

class Client : public ::testing::Test {
 protected:
  // The package is 300003 bytes (300000 'p' plus "end"), more than one 100000-byte chunk. Its
  // signature carries a trusted comment naming version 0.3.0.
  void SetUp() override {
    package_path = dir.path() / "package.bin";
    package_text = std::string(300000, 'p') + "end";
    t::write_file(package_path, package_text);
    signature = key.sign(package_path, "timestamp:1\tfile:package.bin\tversion:0.3.0");
    server.http().Get("/package.bin", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(package_text, "application/octet-stream");
    });
  }

  // Handlers run on the server's threads while the test body reads these vectors, hence the mutex.
  // Each request appends one entry to each of the three vectors, so index i refers to the same
  // request in all of them.
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    requests.push_back(req.path);
    user_agents.push_back(req.get_header_value("User-Agent"));
    accepts.push_back(req.get_header_value("Accept"));
  }

  // Serves `body` as the manifest at `path`.
  void serve_manifest(const std::string& path, std::string body, int status = 200) {
    // body and status are captured by value, so the handler does not depend on the caller's
    // strings. An empty body sets no content, so the 204 and 404 answers carry no body.
    server.http().Get(path, [this, body, status](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = status;
      if (!body.empty()) res.set_content(body, "application/json");
    });
  }

  // One platform entry, for this build's key, pointing at the fixture's /package.bin with the
  // SetUp signature.
  json manifest(const std::string& version) {
    return json{{"version", version},
                {"notes", "notes"},
                {"pub_date", "2024-05-01T10:00:00Z"},
                {"platforms", {{platform_key(), {{"url", server.url("/package.bin")}, {"signature", signature}}}}}};
  }

  // The CA file is the test's own authority, so the check trusts the local server. If parsing
  // fails, the expectation is recorded and default settings are returned so the test can go on.
  up::settings settings_for(std::vector<std::string> endpoints) {
    json j{{"endpoints", endpoints}, {"pubkey", key.pubkey_setting()}, {"windows", {{"installMode", "quiet"}}}};
    auto s = up::parse_settings(j, certs.ca_file.string());
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? *s : up::settings{};
  }

  // No stop request and no deadline, so only the limits in the settings can end the check.
  tl::expected<std::optional<up::update_info>, up::error> run_check(const up::settings& s) {
    return up::check(s, current, std::stop_token{});
  }

  // Download tests start from what a real check returns. If the check fails, a default update_info
  // is returned after the failed expectation.
  up::update_info found_update() {
    serve_manifest("/latest.json", manifest("0.3.0").dump());
    auto r = run_check(settings_for({server.url("/latest.json")}));
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : up::update_info{};
  }

  // Members are built in declaration order: certs and key write into dir, and server needs the
  // certificate and key that certs made, so this order must stay.
  t::temp_dir dir;
  t::certificates certs{dir.path()};
  t::minisign_key key{dir.path()};
  t::https_server server{certs.server_cert, certs.server_key};
  std::filesystem::path package_path;
  std::string package_text;
  std::string signature;
  std::mutex mutex;
  std::vector<std::string> requests, user_agents, accepts;
};

}  // namespace

TEST(Settings, ParsesTheUpdaterObjectAndRefusesNonHttps) {
  auto s = up::parse_settings(json{{"endpoints", {"https://u.example/desktop/latest.json"}},
                                   {"pubkey", "a2V5"},
                                   {"windows", {{"installMode", "quiet"}}}},
                              "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->endpoints.size(), 1u);
  EXPECT_EQ(s->install_mode, "quiet");
  EXPECT_EQ(s->pubkey, "a2V5");
  EXPECT_TRUE(s->ca_file.empty());  // a normal build uses the system store

  // Each object must be refused as invalid_settings. The cases are an http scheme, a file scheme,
  // an unparsable URL, an empty list, a string instead of a list, a missing pubkey, an unknown
  // installMode, and an array instead of an object.
  for (const json& bad : {json{{"endpoints", {"http://u.example/latest.json"}}, {"pubkey", "a2V5"}},
                          json{{"endpoints", {"file:///tmp/latest.json"}}, {"pubkey", "a2V5"}},
                          json{{"endpoints", {"not a url"}}, {"pubkey", "a2V5"}},
                          json{{"endpoints", json::array()}, {"pubkey", "a2V5"}},
                          json{{"endpoints", "https://u.example/"}, {"pubkey", "a2V5"}},
                          json{{"endpoints", {"https://u.example/"}}},
                          json{{"endpoints", {"https://u.example/"}}, {"pubkey", "a2V5"}, {"windows", {{"installMode", "loud"}}}},
                          json::array()}) {
    auto r = up::parse_settings(bad, "");
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error().code, up::errc::invalid_settings);
  }
}

TEST_F(Client, FindsANewerReleaseWithTheRequestItShouldSend) {
  // The manifest says "v0.3.0": update_info.version comes out as "0.3.0" with the v dropped, while
  // raw_json keeps the text as sent.
  serve_manifest("/latest.json", manifest("v0.3.0").dump());
  auto r = run_check(settings_for({server.url("/latest.json")}));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  const auto& u = **r;
  EXPECT_EQ(u.version, "0.3.0");
  EXPECT_EQ(u.current_version, "0.2.0");
  EXPECT_EQ(u.target, "linux");
  EXPECT_EQ(u.notes, "notes");
  ASSERT_TRUE(u.pub_date);
  EXPECT_EQ(u.pub_date->date.year, 2024);
  EXPECT_EQ(u.download_url.href(), server.url("/package.bin"));
  EXPECT_EQ(u.signature, signature);
  EXPECT_EQ(u.raw_json["version"], "v0.3.0");
  EXPECT_EQ(u.settings.install_mode, "quiet");
  // accepts holding one entry shows that the check made exactly one request.
  std::lock_guard lock(mutex);
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_EQ(accepts[0], "application/json");
  // The User-Agent names the client and the current version, here 0.2.0.
  EXPECT_EQ(user_agents[0], std::string(up::user_agent_name) + "/0.2.0");
}

TEST_F(Client, VersionsThatAreNotNewerAreNoUpdate) {
  struct row { const char* version; bool update; };
  int n = 0;
  // The rows give no update for an equal, older or pre-release 0.2.0. They give an update for a
  // newer pre-release and for 0.2.0+2, because build metadata alone counts as newer under
  // compare_with_build.
  for (auto [version, update] : {row{"0.2.0", false}, row{"0.1.9", false}, row{"0.2.0-rc.1", false},
                                 row{"0.3.0-beta.1", true}, row{"0.2.0+2", true}}) {
    // A fresh path per row keeps each manifest at its own address on the one server.
    std::string path = "/m" + std::to_string(n++) + ".json";
    serve_manifest(path, manifest(version).dump());
    auto r = run_check(settings_for({server.url(path)}));
    ASSERT_TRUE(r) << version << ": " << r.error().message;
    EXPECT_EQ(r->has_value(), update) << version;
  }
}

TEST_F(Client, StatusAnswers) {
  serve_manifest("/no-content", "", 204);
  serve_manifest("/missing", "", 404);
  serve_manifest("/broken", "oops", 500);
  serve_manifest("/good", manifest("0.3.0").dump());
  serve_manifest("/empty", "");
  // Valid manifest JSON followed by " {}", two values in one body.
  serve_manifest("/trailing", manifest("0.3.0").dump() + " {}");
  // It has a version but no platforms, so it does not read as a manifest.
  serve_manifest("/bad-manifest", json{{"version", "0.3.0"}}.dump());

  // 204: no update at once, whatever endpoints remain.
  auto r = run_check(settings_for({server.url("/no-content"), server.url("/good")}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // 404: not "no update" but an error (no release found).
  r = run_check(settings_for({server.url("/missing")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, up::errc::no_release);
  // Other statuses move on to the next endpoint.
  r = run_check(settings_for({server.url("/missing"), server.url("/broken"), server.url("/good")}));
  // The 404 and 500 answers are passed over, and /good supplies the update.
  ASSERT_TRUE(r && *r);
  // A body that is not one JSON value ends the check at once.
  for (const char* path : {"/empty", "/trailing"}) {
    r = run_check(settings_for({server.url(path), server.url("/good")}));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().code, up::errc::json) << path;
  }
  // A manifest that does not read is remembered; a later good one clears it.
  r = run_check(settings_for({server.url("/bad-manifest")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, up::errc::manifest);
  r = run_check(settings_for({server.url("/bad-manifest"), server.url("/good")}));
  ASSERT_TRUE(r && *r);
}

TEST_F(Client, PlatformEntriesForThisBuild) {
  auto m = manifest("0.3.0");
  m["platforms"] = {{"linux-riscv128", {{"url", server.url("/package.bin")}, {"signature", signature}}}};
  serve_manifest("/other-platform", m.dump());
  auto r = run_check(settings_for({server.url("/other-platform")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, up::errc::no_platform);
  EXPECT_NE(r.error().message.find(platform_key()), std::string::npos);

  // The same manifest with a version that is not newer is simply no update.
  m["version"] = "0.2.0";
  serve_manifest("/other-platform-old", m.dump());
  r = run_check(settings_for({server.url("/other-platform-old")}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(Client, RedirectsAreFollowedUpToTen) {
  // /hop/n redirects n times before serving the manifest. /hop/10 takes ten redirects and
  // succeeds, while /hop/11 takes eleven and fails as transport.
  server.http().Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content(manifest("0.3.0").dump(), "application/json");
    } else {
      res.set_redirect(server.url("/hop/" + std::to_string(n - 1)));
    }
  });
  // A redirect to itself never ends, so it also hits the ten-redirect bound.
  server.http().Get("/loop", [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(server.url("/loop")); });
  auto r = run_check(settings_for({server.url("/hop/10")}));
  EXPECT_TRUE(r && *r);
  r = run_check(settings_for({server.url("/hop/11")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, up::errc::transport);
  r = run_check(settings_for({server.url("/loop")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, up::errc::transport);
}

// Release hosting answers a package address with a redirect to its storage, on a connection it
// keeps open: the redirect is followed as soon as its head has arrived, whatever its body framing,
// and one that leaves https fails there and then. The redirecting peer never closes or answers
// again, so a client that waits for the redirect's body ends in a stall instead.
TEST_F(Client, RedirectsAreFollowedAtTheirHeadAndNeverLeaveHttps) {
  serve_manifest("/latest.json", manifest("0.3.0").dump());
  struct row {
    std::string why;
    std::string status_line;
    std::string location;  // the target's URL
    std::string framing;   // the redirect's body framing and body
    std::optional<up::errc> error;
  };
  const std::string package = server.url("/package.bin");
  // The same server and port, but with an http scheme, so only the scheme makes the redirect fail.
  const std::string plain_package = "http://127.0.0.1:" + std::to_string(server.port()) + "/package.bin";
  const std::vector<row> rows = {
      {"302, empty body", "302 Found", package, "Content-Length: 0\r\n\r\n", std::nullopt},
      {"301 with a body", "301 Moved Permanently", package, "Content-Length: 5\r\n\r\nmoved", std::nullopt},
      {"307 without a length", "307 Temporary Redirect", package, "\r\n", std::nullopt},
      {"308, chunked", "308 Permanent Redirect", package, "Transfer-Encoding: chunked\r\n\r\n", std::nullopt},
      {"302 to http", "302 Found", plain_package, "Content-Length: 0\r\n\r\n", up::errc::transport},
      {"302 to another scheme", "302 Found", "ftp://127.0.0.1/package.bin", "Content-Length: 0\r\n\r\n",
       up::errc::transport},
  };
  // Checked once against the normal server; each row then works on a copy.
  auto u = found_update();
  for (const auto& [why, status_line, location, framing, error] : rows) {
    SCOPED_TRACE(why);
    const std::string response = "HTTP/1.1 " + status_line + "\r\nLocation: " + location + "\r\n" + framing;
    // The package.
    {
      // Scoped so that each redirecting server is destroyed before the next row. stall keeps its
      // connection open after the response.
      t::raw_tls_server redirecting{certs.server_cert, certs.server_key, response, /*stall=*/true};
      auto copy = u;
      copy.download_url = *norvel::url::parse(redirecting.url("/package.bin"));
      // Ten seconds is longer than any wait for the head alone, so a success shows that the body
      // was never awaited.
      copy.settings.stall_limit = 10s;  // what a client that waits for the body would end in
      auto r = up::download(copy, nullptr, std::stop_token{});
      if (!error) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(std::string(r->begin(), r->end()), package_text);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, *error) << r.error().message;
      }
    }
    // The manifest, to the same rule.
    {
      const std::string manifest_response =
          "HTTP/1.1 " + status_line + "\r\nLocation: " +
          (error ? location.substr(0, location.rfind('/')) : server.url("")) + "/latest.json\r\n" + framing;
      t::raw_tls_server redirecting{certs.server_cert, certs.server_key, manifest_response, /*stall=*/true};
      auto s = settings_for({redirecting.url("/latest.json")});
      s.stall_limit = 10s;
      auto r = run_check(s);
      if (!error) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(*r);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, *error) << r.error().message;
      }
    }
  }
}

TEST_F(Client, CertificatesAreChecked) {
  serve_manifest("/latest.json", manifest("0.3.0").dump());
  auto s = settings_for({server.url("/latest.json")});
  // An authority that did not sign the server's certificate.
  s.ca_file = certs.other_ca_file.string();
  auto r = run_check(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, up::errc::transport);
  // The system store does not know the test's authority either.
  s.ca_file.clear();
  // Only failure is checked here, not which code.
  EXPECT_FALSE(run_check(s));
  // A certificate for another host name, from the right authority.
  t::https_server wrong{certs.wrong_name_cert, certs.wrong_name_key};
  wrong.http().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest("0.3.0").dump(), "application/json");
  });
  r = run_check(settings_for({wrong.url("/latest.json")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, up::errc::transport);
}

TEST_F(Client, SettingsWithAPlainHttpEndpointAreRefusedByTheCheck) {
  // The endpoint is swapped after parse_settings has accepted the settings, so the check itself
  // must refuse the http URL before connecting. Port 1 is never contacted.
  auto s = settings_for({server.url("/latest.json")});
  s.endpoints = {*norvel::url::parse("http://127.0.0.1:1/latest.json")};
  auto r = run_check(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, up::errc::invalid_settings);
}

TEST_F(Client, OversizedManifestIsAnError) {
  // The 2000 leading spaces are valid JSON whitespace, but they push the body past the 1000-byte
  // limit. The size limit is checked on the bytes, not on the parsed value.
  serve_manifest("/huge.json", std::string(2000, ' ') + manifest("0.3.0").dump());
  auto s = settings_for({server.url("/huge.json")});
  s.max_manifest_bytes = 1000;
  auto r = run_check(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, up::errc::too_large);
}

TEST_F(Client, CheckIsAbandonedByStopRequestOrDeadline) {
  t::raw_tls_server silent{certs.server_cert, certs.server_key, "", /*stall=*/true};
  auto s = settings_for({silent.url("/latest.json")});

  std::stop_source source;
  // The stopper waits until the client has connected, then stops 100 ms later, so the stop lands
  // while the request is in flight to a server that never answers.
  std::thread stopper([&] {
    t::wait_for([&] { return silent.connections() > 0; });
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  auto start = up::clock::now();
  auto r = up::check(s, current, source.get_token());
  auto stopped_after = up::clock::now() - start;
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, up::errc::cancelled);
  EXPECT_LT(stopped_after, 10s);  // the limit only guards against a hang; speed is benchmarked

  // No stop request this time. The 300 ms deadline ends the wait on the silent server, giving
  // timed_out rather than cancelled.
  r = up::check(s, current, std::stop_token{}, up::clock::now() + 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, up::errc::timed_out);
}

TEST_F(Client, StalledResponseEndsInAnError) {
  // The response declares 100 bytes, sends only "{", then keeps the connection open. After the 1 s
  // stall_limit, the result is stalled rather than transport.
  t::raw_tls_server silent{certs.server_cert, certs.server_key,
                           "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", /*stall=*/true};
  auto s = settings_for({silent.url("/latest.json")});
  s.stall_limit = 1s;
  auto r = run_check(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, up::errc::stalled);
}

TEST_F(Client, DownloadsVerifiesAndReportsEveryChunk) {
  auto u = found_update();
  std::vector<std::uint64_t> chunks;
  std::vector<std::optional<std::uint64_t>> declared;
  // The callback gets each chunk's length and the declared length. The lengths must sum to 300003,
  // and each declared value must be that same Content-Length.
  auto bytes = up::download(
      u, [&](std::uint64_t len, std::optional<std::uint64_t> d) { chunks.push_back(len); declared.push_back(d); },
      std::stop_token{});
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), package_text);
  std::uint64_t total = 0;
  for (auto c : chunks) total += c;
  EXPECT_EQ(total, package_text.size());
  for (auto d : declared) EXPECT_EQ(d, package_text.size());
  EXPECT_TRUE(up::verify(u, *bytes));
  std::lock_guard lock(mutex);
  // The download is the last request recorded, so back() is its Accept header.
  EXPECT_EQ(accepts.back(), "application/octet-stream");
}

TEST_F(Client, DownloadChunksWithoutDeclaredLength) {
  server.http().Get("/chunked.bin", [this](const httplib::Request&, httplib::Response& res) {
    // At most 100000 bytes per call, so 300003 bytes go out as 100000, 100000, 100000 and 3, then
    // done. Being chunked, the response has no Content-Length, so every declared value is nullopt.
    res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
      if (offset >= package_text.size()) {
        sink.done();
        return true;
      }
      auto n = std::min<std::size_t>(100000, package_text.size() - offset);
      return sink.write(package_text.data() + offset, n);
    });
  });
  auto u = found_update();
  u.download_url = *norvel::url::parse(server.url("/chunked.bin"));
  std::uint64_t total = 0;
  bool any_declared = false;
  auto bytes = up::download(
      u, [&](std::uint64_t len, std::optional<std::uint64_t> d) { total += len; any_declared |= d.has_value(); },
      std::stop_token{});
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(total, package_text.size());
  EXPECT_FALSE(any_declared);
}

TEST_F(Client, StopRequestFromTheProgressCallbackEndsTheDownload) {
  auto u = found_update();
  std::stop_source source;
  int calls = 0;
  auto bytes = up::download(
      u, [&](std::uint64_t, std::optional<std::uint64_t>) { ++calls; source.request_stop(); }, source.get_token());
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().code, up::errc::cancelled);
  EXPECT_GE(calls, 1);
}

TEST_F(Client, DownloadFailures) {
  auto u = found_update();
  server.http().Get("/gone.bin", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  server.http().Get("/other.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("another package", "application/octet-stream");
  });
  // The defaults are a 1 GiB limit, well above the 300003-byte package, and a 1 s stall_limit so
  // that no case waits long.
  auto attempt = [&](const std::string& url, std::uint64_t limit = std::uint64_t{1} << 30) {
    auto copy = u;
    copy.download_url = *norvel::url::parse(url);
    copy.settings.max_package_bytes = limit;
    copy.settings.stall_limit = 1s;
    return up::download(copy, nullptr, std::stop_token{});
  };
  auto r = attempt(server.url("/gone.bin"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, up::errc::http_status);
  EXPECT_NE(r.error().message.find("404"), std::string::npos);

  // This package arrives complete, but its bytes do not match the fixture's signature.
  r = attempt(server.url("/other.bin"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, up::errc::signature);

  // A 1000-byte limit against the 300003-byte package.
  r = attempt(server.url("/package.bin"), 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, up::errc::too_large);

  // A wrong signature text fails before anything is fetched.
  auto bad = u;
  bad.signature = "not base64!";
  r = up::download(bad, nullptr, std::stop_token{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, up::errc::signature);
}

TEST_F(Client, RawResponsesWithOddLengthsAndBodies) {
  auto u = found_update();
  const std::string body = package_text;
  struct row {
    std::string why;
    std::string response;
    bool stall;
    std::optional<up::errc> error;               // nullopt: the download succeeds
    std::optional<std::uint64_t> declared;       // what the progress callback sees
  };
  // Connection: close lets a response without a usable length end its body at the close.
  auto head = [](const std::string& headers) { return "HTTP/1.1 200 OK\r\n" + headers + "Connection: close\r\n\r\n"; };
  const std::string n = std::to_string(body.size());
  // Lengths that do not parse exactly ("abc", "x" suffix, two values, negative, beyond 64 bits)
  // are treated as absent: the body is read to the close and declared is nullopt. "+" is accepted.
  // A length 10 bytes too long gives truncated if the peer closes and stalled if it stays open.
  // 2^64-1 exceeds the limit before any body is read. Length 0 gives an empty body that fails the
  // signature.
  const std::vector<row> rows = {
      {"plain length", head("Content-Length: " + n + "\r\n") + body, false, std::nullopt, body.size()},
      {"plus sign", head("Content-Length: +" + n + "\r\n") + body, false, std::nullopt, body.size()},
      {"not a number", head("Content-Length: abc\r\n") + body, false, std::nullopt, std::nullopt},
      {"trailing junk", head("Content-Length: " + n + "x\r\n") + body, false, std::nullopt, std::nullopt},
      {"two values in one field", head("Content-Length: " + n + ", " + n + "\r\n") + body, false, std::nullopt, std::nullopt},
      {"negative", head("Content-Length: -1\r\n") + body, false, std::nullopt, std::nullopt},
      {"beyond 64 bits", head("Content-Length: 99999999999999999999999\r\n") + body, false, std::nullopt, std::nullopt},
      {"no length, ends at close", head("") + body, false, std::nullopt, std::nullopt},
      {"truncated", head("Content-Length: " + std::to_string(body.size() + 10) + "\r\n") + body, false,
       up::errc::truncated, body.size() + 10},
      {"stalled", head("Content-Length: " + std::to_string(body.size() + 10) + "\r\n") + body, true,
       up::errc::stalled, body.size() + 10},
      {"declared above the limit", head("Content-Length: 18446744073709551615\r\n") + body, false,
       up::errc::too_large, std::nullopt},
      {"zero length", head("Content-Length: 0\r\n") + body, false, up::errc::signature, std::nullopt},
      {"status 500", "HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\nno", false, up::errc::http_status, std::nullopt},
      {"status 302 without location", "HTTP/1.1 302 Found\r\nContent-Length: 2\r\n\r\nno", false,
       up::errc::http_status, std::nullopt},
      {"garbage", "this is not HTTP\r\n\r\n", false, up::errc::transport, std::nullopt},
      {"closed at once", "", false, up::errc::transport, std::nullopt},
  };
  for (const auto& [why, response, stall, error, declared] : rows) {
    t::raw_tls_server raw{certs.server_cert, certs.server_key, response, stall};
    auto copy = u;
    copy.download_url = *norvel::url::parse(raw.url("/package.bin"));
    copy.settings.stall_limit = 1s;
    // 1 << 20 is 1048576, room for the 300003-byte body but not for the largest declared length.
    copy.settings.max_package_bytes = 1 << 20;
    std::vector<std::optional<std::uint64_t>> seen;
    auto r = up::download(copy, [&](std::uint64_t, std::optional<std::uint64_t> d) { seen.push_back(d); },
                          std::stop_token{});
    if (!error) {
      ASSERT_TRUE(r) << why << ": " << r.error().message;
      EXPECT_EQ(std::string(r->begin(), r->end()), body) << why;
    } else {
      ASSERT_FALSE(r) << why;
      EXPECT_EQ(r.error().code, *error) << why << ": " << r.error().message;
    }
    // Every progress call in a row must see the same declared length.
    for (auto d : seen) EXPECT_EQ(d, declared) << why;
  }
}

TEST_F(Client, LargePackagesAreHashedWhileTheyArrive) {
  // Large enough for the download to hash on a helper thread.
  std::string big(12u << 20, '\0');
  // Each byte is taken from its index, so the content varies along the package and a single
  // flipped byte changes it.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 13);
  auto big_path = dir.path() / "big.bin";
  t::write_file(big_path, big);
  auto big_signature = key.sign(big_path, "version:0.3.0");
  // Shared with the server's thread, which may still be sending the abandoned download below
  // when this test's body has ended.
  auto served = std::make_shared<std::string>(big);
  server.http().Get("/big.bin", [served](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(served->size(), "application/octet-stream",
                             [served](size_t offset, size_t length, httplib::DataSink& sink) {
                               // At most 256 KiB per call, so the package arrives in many pieces.
                               return sink.write(served->data() + offset, std::min<std::size_t>(length, 256 << 10));
                             });
  });

  auto u = found_update();
  u.download_url = *norvel::url::parse(server.url("/big.bin"));
  u.signature = big_signature;
  auto bytes = up::download(u, nullptr, std::stop_token{});
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == big);

  // One changed byte in the middle fails the check.
  (*served)[served->size() / 2] ^= 1;
  bytes = up::download(u, nullptr, std::stop_token{});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().code, up::errc::signature);

  // Abandoned half-way: the helper is stopped, the result is the cancellation.
  std::stop_source source;
  std::uint64_t received = 0;
  bytes = up::download(
      u,
      [&](std::uint64_t len, std::optional<std::uint64_t>) {
        // The stop comes once more than 4u << 20 = 4194304 bytes have arrived, about a third of
        // the 12 MiB, while the helper is still hashing.
        if ((received += len) > (4u << 20)) source.request_stop();
      },
      source.get_token());
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().code, up::errc::cancelled);
}

TEST_F(Client, RawManifestResponsesThatGoWrong) {
  const std::string body = manifest("0.3.0").dump();
  struct row { std::string why; std::string response; up::errc error; };
  // Framing faults (a short body, a bad length, bad chunked encoding, no HTTP, no answer) are
  // transport errors. A well-framed body that is empty or not JSON is a json error.
  const std::vector<row> rows = {
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 5) + "\r\n\r\n" + body,
       up::errc::transport},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n" + body, up::errc::transport},
      {"broken chunked encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + body,
       up::errc::transport},
      {"not HTTP", "hello\r\n\r\n", up::errc::transport},
      {"no answer", "", up::errc::transport},
      {"status 200 without a body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", up::errc::json},
      {"body that is not JSON", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<html>", up::errc::json},
  };
  for (const auto& [why, response, error] : rows) {
    t::raw_tls_server raw{certs.server_cert, certs.server_key, response};
    auto s = settings_for({raw.url("/latest.json")});
    // With 2 s, a row that leaves the connection open still ends quickly.
    s.stall_limit = 2s;
    auto r = run_check(s);
    ASSERT_FALSE(r) << why;
    EXPECT_EQ(r.error().code, error) << why << ": " << r.error().message;
  }
}
