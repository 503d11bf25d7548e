// The update manifest: reading key by key, platform keys, endpoint substitution, JSON bodies.
#include <gtest/gtest.h>

#include "norvel/update/manifest.hpp"

namespace up = norvel::update;
using nlohmann::json;

namespace {

constexpr const char* sig = "c2ln";
// Platform key used for the single entry in the valid manifests below.
const std::string here = "linux-x86_64";

// Builds one platform entry from a URL and the shared signature, so rows can vary only the address
// and keep a valid signature.
json entry(const char* u = "https://dl.example/p.bin") { return json{{"url", u}, {"signature", sig}}; }

}  // namespace

// The leading "v" of the version is dropped, the unknown "extra" key is ignored, and the "+02:00"
// offset becomes 2 × 60 = 120 minutes.
TEST(Manifest, ReadsTheTopLevelForm) {
  auto m = up::read_manifest(json{{"version", "v0.3.0"},
                                  {"notes", "fixes"},
                                  {"pub_date", "2024-05-01T10:00:00+02:00"},
                                  {"url", "https://dl.example/p.bin"},
                                  {"signature", sig},
                                  {"extra", {{"anything", 1}}}});
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version.to_string(), "0.3.0");
  EXPECT_EQ(m->notes, "fixes");
  ASSERT_TRUE(m->pub_date);
  EXPECT_EQ(m->pub_date->time.offset_minutes, 120);
  // No "platforms" key leaves the optional platform map empty.
  EXPECT_FALSE(m->platforms);
  // Without "platforms" the top-level pair serves every key.
  auto e = m->entry_for({"anything-at-all"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->url.href(), "https://dl.example/p.bin");
  EXPECT_EQ(e->signature, sig);
}

// "name" supplies the version when "version" is null; JSON nulls count as absent, so this is not
// the "both name and version" error tested below.
TEST(Manifest, NameInsteadOfVersionAndNullsAsAbsent) {
  auto m = up::read_manifest(json{{"name", "0.3.0"}, {"version", nullptr}, {"notes", nullptr},
                                  {"pub_date", nullptr}, {"platforms", {{here, entry()}}},
                                  {"url", nullptr}, {"signature", nullptr}});
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version.to_string(), "0.3.0");
  EXPECT_FALSE(m->notes);
  EXPECT_FALSE(m->pub_date);
  // A null top-level URL is fine here because the platform map supplies the entry.
  EXPECT_FALSE(m->url);
}

// entry_for tries the keys in the order given and returns the first one the platform map has; once
// the map exists, the top-level pair is never consulted.
TEST(Manifest, PlatformEntriesWinOverTheTopLevelPair) {
  auto m = up::read_manifest(json{{"version", "0.3.0"},
                                  {"url", "https://top.example/p"},
                                  {"signature", "dG9w"},
                                  {"platforms", {{"linux-x86_64-deb", entry("https://deb.example/p")},
                                                 {"linux-x86_64", entry("https://plain.example/p")}}}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->entry_for({"linux-x86_64-deb", "linux-x86_64"})->url.href(), "https://deb.example/p");
  EXPECT_EQ(m->entry_for({"linux-x86_64"})->url.href(), "https://plain.example/p");
  // No fallback to the top-level URL: a key missing from the map yields nothing even though a
  // top-level URL exists.
  EXPECT_FALSE(m->entry_for({"linux-aarch64"}));
  EXPECT_FALSE(m->entry_for({"Linux-x86_64"}));  // keys are case-sensitive
}

// Each row must fail with errc::manifest, and its reason is streamed so a failing row names
// itself.
TEST(Manifest, MalformedManifestsAreErrors) {
  // Valid platforms are added to rows that test another field, so the rejection comes from that
  // field alone.
  const json good_platforms = {{here, entry()}};
  struct row { const char* why; json value; };
  const std::vector<row> rows = {
      {"not an object", json::array({1, 2})},
      {"a string", json("0.3.0")},
      {"no version", json{{"url", "https://a.example/"}, {"signature", sig}}},
      {"both name and version", json{{"name", "0.3.0"}, {"version", "0.3.0"}, {"platforms", good_platforms}}},
      {"version not a string", json{{"version", 3}, {"platforms", good_platforms}}},
      {"bad version", json{{"version", "0.3"}, {"platforms", good_platforms}}},
      {"capital V", json{{"version", "V0.3.0"}, {"platforms", good_platforms}}},
      {"notes not a string", json{{"version", "0.3.0"}, {"notes", 5}, {"platforms", good_platforms}}},
      {"bare date", json{{"version", "0.3.0"}, {"pub_date", "2024-05-01"}, {"platforms", good_platforms}}},
      {"pub_date not a string", json{{"version", "0.3.0"}, {"pub_date", 1}, {"platforms", good_platforms}}},
      {"platforms not an object", json{{"version", "0.3.0"}, {"platforms", json::array()}}},
      {"other platform lacks signature",
       json{{"version", "0.3.0"},
            {"platforms", {{here, entry()}, {"darwin-aarch64", {{"url", "https://a.example/"}}}}}}},
      {"entry url not a string",
       json{{"version", "0.3.0"}, {"platforms", {{here, {{"url", 1}, {"signature", sig}}}}}}},
      {"entry url relative", json{{"version", "0.3.0"}, {"platforms", {{here, entry("/p.bin")}}}}},
      // Addresses the download could never fetch: it speaks https only.
      {"entry url javascript", json{{"version", "0.3.0"}, {"platforms", {{here, entry("javascript:alert(1)")}}}}},
      {"entry url file", json{{"version", "0.3.0"}, {"platforms", {{here, entry("file:///etc/passwd")}}}}},
      {"entry url data", json{{"version", "0.3.0"}, {"platforms", {{here, entry("data:,installer")}}}}},
      {"entry url custom scheme", json{{"version", "0.3.0"}, {"platforms", {{here, entry("norvel-ipc://localhost/x")}}}}},
      {"entry url plain http", json{{"version", "0.3.0"}, {"platforms", {{here, entry("http://dl.example/p.bin")}}}}},
      {"other platform's url ftp",
       json{{"version", "0.3.0"}, {"platforms", {{here, entry()}, {"darwin-aarch64", entry("ftp://dl.example/p")}}}}},
      {"top-level url file with platforms",
       json{{"version", "0.3.0"}, {"url", "file:///tmp/p.bin"}, {"platforms", good_platforms}}},
      {"top-level url blob", json{{"version", "0.3.0"}, {"url", "blob:https://a.example/x"}, {"signature", sig}}},
      {"entry signature null",
       json{{"version", "0.3.0"}, {"platforms", {{here, {{"url", "https://a.example/"}, {"signature", nullptr}}}}}}},
      {"entry not an object", json{{"version", "0.3.0"}, {"platforms", {{here, "https://a.example/"}}}}},
      {"bad top-level url with platforms",
       json{{"version", "0.3.0"}, {"url", "not a url"}, {"platforms", good_platforms}}},
      {"top-level url not a string", json{{"version", "0.3.0"}, {"url", 7}, {"platforms", good_platforms}}},
      {"no platforms and no signature", json{{"version", "0.3.0"}, {"url", "https://a.example/"}}},
      {"no platforms and no url", json{{"version", "0.3.0"}, {"signature", sig}}},
      {"signature not a string", json{{"version", "0.3.0"}, {"signature", true}, {"url", "https://a.example/"}}},
  };
  for (const auto& [why, value] : rows) {
    auto m = up::read_manifest(value);
    // ASSERT stops the loop on the first accepted row, so error() is only read from a failed
    // result.
    ASSERT_FALSE(m.has_value()) << why;
    EXPECT_EQ(m.error().code, up::errc::manifest) << why;
  }
}

TEST(Manifest, JsonBodies) {
  // Exactly one JSON value is allowed, with whitespace around it; the bad list covers empty input,
  // trailing tokens, a second value, truncation, a bad literal and invalid UTF-8.
  EXPECT_TRUE(up::parse_json_body(" {\"a\": [1, {\"b\": null}]} \n"));
  for (const char* bad : {"", "   ", "{} x", "{}{}", "{\"a\":1", "nul", "{\"a\": \"\xff\"}"}) {
    auto v = up::parse_json_body(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().code, up::errc::json);
  }
  // Deep nesting is refused before it is parsed; brackets inside strings do not count.
  EXPECT_FALSE(up::parse_json_body(std::string(100000, '[') + std::string(100000, ']')));
  // A thousand '[' inside a string literal parse fine, because only structural brackets add depth.
  EXPECT_TRUE(up::parse_json_body("{\"a\": \"" + std::string(1000, '[') + "\"}"));
}

TEST(PlatformKeys, KindFirstThenWithout) {
  // The key with the bundle kind comes first and the bare target-arch key second; an empty kind
  // gives the bare key alone.
  EXPECT_EQ(up::platform_keys({"linux", "x86_64", "deb"}), (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  EXPECT_EQ(up::platform_keys({"linux", "aarch64", ""}), (std::vector<std::string>{"linux-aarch64"}));
  // build_platform describes the running build, so on this platform the target is "linux".
  const auto& p = up::build_platform();
  EXPECT_EQ(p.target, "linux");
  EXPECT_FALSE(p.arch.empty());
}

// Each placeholder is replaced wherever it appears, an empty kind becomes "unknown", and the
// version is percent-encoded: "1.0.0+build.5" becomes "1.0.0%2Bbuild.5". An endpoint without
// placeholders comes back unchanged.
TEST(Endpoint, SubstitutesBothFormsAndEncodesTheVersion) {
  const up::platform p{"linux", "x86_64", ""};
  struct row { const char* endpoint; const char* version; const char* expected; };
  for (auto [endpoint, version, expected] : {
           row{"https://u.example/desktop/latest.json", "0.2.0", "https://u.example/desktop/latest.json"},
           row{"https://u.example/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}", "0.2.0",
               "https://u.example/linux/x86_64/0.2.0?b=unknown"},
           row{"https://u.example/v?cv={{current_version}}&t={{target}}", "1.0.0+build.5",
               "https://u.example/v?cv=1.0.0%2Bbuild.5&t=linux"},
           row{"https://u.example/{{current_version}}/{{current_version}}", "1.0.0-rc.1",
               "https://u.example/1.0.0-rc.1/1.0.0-rc.1"},
       }) {
    auto base = norvel::url::parse(endpoint);
    ASSERT_TRUE(base) << endpoint;
    auto out = up::substitute_endpoint(*base, version, p);
    ASSERT_TRUE(out) << endpoint;
    EXPECT_EQ(out->href(), expected) << endpoint;
  }
  // A non-empty kind is substituted as given: "deb" becomes the path.
  auto with_kind = up::substitute_endpoint(*norvel::url::parse("https://u.example/{{bundle_type}}"), "0.2.0",
                                           {"linux", "aarch64", "deb"});
  ASSERT_TRUE(with_kind);
  EXPECT_EQ(with_kind->href(), "https://u.example/deb");
}
