// Runs every entry of the URL Standard's web-platform-tests data against the parser.
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "norvel/url/url.hpp"

namespace {

using nlohmann::json;

// The data folder comes from the NORVEL_URL_TEST_DATA definition. A missing file gives an empty
// array. Malformed JSON gives a discarded value, because exceptions are off, and that is not an
// array, so url_cases returns nothing.
json load(const std::string& name) {
  std::ifstream in(std::string(NORVEL_URL_TEST_DATA) + "/" + name);
  if (!in) return json::array();
  return json::parse(in, nullptr, false);
}

// index is the entry's position in the file and gives stable test names. Entries that are not
// objects are skipped, so indices can have gaps.
struct url_case {
  std::size_t index;
  json entry;
};

// Names the entry by its input (and base) in test listings and failures.
void PrintTo(const url_case& c, std::ostream* os) {
  *os << c.entry.value("input", json()).dump();
  // Only a string base is printed. Entries with a null or absent base show their input alone.
  if (c.entry.contains("base") && c.entry["base"].is_string()) *os << " against " << c.entry["base"].dump();
}

std::vector<url_case> url_cases() {
  std::vector<url_case> cases;
  json data = load("urltestdata.json");
  if (!data.is_array()) return cases;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i].is_object()) cases.push_back({i, data[i]});
  }
  return cases;
}

class url_test_data : public testing::TestWithParam<url_case> {};

// A parameterized suite with no values runs no tests and passes, so this test makes a missing or
// short data file fail.
TEST(url_test_data_file, loads) {
  EXPECT_GT(url_cases().size(), 800u) << "tests/data/url/urltestdata.json missing or unreadable";
}

TEST_P(url_test_data, entry) {
  const json& e = GetParam().entry;
  const std::string input = e.at("input").get<std::string>();
  SCOPED_TRACE("input: " + input);
  std::optional<norvel::url::url> base;
  // A base that does not parse is a fatal failure of the entry, not an expected parse failure.
  if (e.contains("base") && e["base"].is_string()) {
    auto parsed_base = norvel::url::parse(e["base"].get<std::string>());
    ASSERT_TRUE(parsed_base) << "base does not parse: " << e["base"];
    base = *parsed_base;
  }
  auto parsed = norvel::url::parse(input, base ? &*base : nullptr);
  // A failure entry checks only that parsing fails; it has no components to compare.
  if (e.value("failure", false)) {
    EXPECT_FALSE(parsed) << "parsed as " << (parsed ? parsed->href() : "");
    return;
  }
  ASSERT_TRUE(parsed) << "failed: " << norvel::url::to_string(parsed.error());
  const auto& u = *parsed;
  EXPECT_EQ(u.href(), e.at("href").get<std::string>());
  EXPECT_EQ(u.protocol(), e.at("protocol").get<std::string>());
  EXPECT_EQ(u.username(), e.at("username").get<std::string>());
  EXPECT_EQ(u.password(), e.at("password").get<std::string>());
  EXPECT_EQ(u.host_port(), e.at("host").get<std::string>());
  EXPECT_EQ(u.hostname(), e.at("hostname").get<std::string>());
  EXPECT_EQ(u.port_text(), e.at("port").get<std::string>());
  EXPECT_EQ(u.pathname(), e.at("pathname").get<std::string>());
  EXPECT_EQ(u.search(), e.at("search").get<std::string>());
  EXPECT_EQ(u.hash(), e.at("hash").get<std::string>());
  // Origin is compared only when the entry gives one.
  if (e.contains("origin")) {
    EXPECT_EQ(u.origin().serialize(), e["origin"].get<std::string>());
  }
  // The serialization is a fixed point of the parser.
  auto again = norvel::url::parse(u.href());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->href(), u.href());
}

// Test names use the entry index because inputs contain characters that are not allowed in test
// names.
INSTANTIATE_TEST_SUITE_P(wpt, url_test_data, testing::ValuesIn(url_cases()),
                         [](const testing::TestParamInfo<url_case>& info) {
                           return "entry_" + std::to_string(info.param.index);
                         });

// percent-encoding.json: the query and the fragment of a special URL, UTF-8 only (the product
// never parses with another encoding; the other columns do not apply).
TEST(percent_encoding_data, utf8_query_and_fragment) {
  json data = load("percent-encoding.json");
  ASSERT_TRUE(data.is_array());
  int run = 0;
  for (const auto& e : data) {
    // Non-objects and entries without a "utf-8" output are skipped. run counts the rest, so an
    // empty file cannot pass.
    if (!e.is_object() || !e["output"].contains("utf-8")) continue;
    const std::string input = e["input"].get<std::string>();
    const std::string expected = e["output"]["utf-8"].get<std::string>();
    // The same input is put in both the query and the fragment, and both must encode to the same
    // expected text.
    auto u = norvel::url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(u) << input;
    EXPECT_EQ(u->search(), "?" + expected) << input;
    EXPECT_EQ(u->hash(), "#" + expected) << input;
    ++run;
  }
  EXPECT_GT(run, 0);
}

}  // namespace
