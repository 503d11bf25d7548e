// Semantic versions: the public conformance data and the ordering rules the update check uses.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "norvel/semver/semver.hpp"

namespace sv = norvel::semver;
using nlohmann::json;

namespace {

json load(const std::string& name) {
  std::ifstream in(std::string(NORVEL_TEST_DATA_DIR) + "/semver/" + name);
  EXPECT_TRUE(in) << name;
  return json::parse(in);
}

sv::version must_parse(std::string_view text) {
  auto v = sv::parse_lenient_v(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v ? *v : sv::version{};
}

}  // namespace

TEST(SemverConformance, RegexTestSet) {
  auto data = load("semver-org-regex101-valid-invalid.json");
  for (const auto& text : data["valid"]) {
    auto s = text.get<std::string>();
    auto v = sv::parse(s);
    if (s.rfind("99999999999999999999999.", 0) == 0) {
      // Valid text whose major number does not fit the 64-bit fields: refused as too large.
      EXPECT_FALSE(v.has_value()) << s;
      continue;
    }
    ASSERT_TRUE(v.has_value()) << s << ": " << v.error();
    EXPECT_EQ(v->to_string(), s);
  }
  for (const auto& text : data["invalid"]) {
    EXPECT_FALSE(sv::parse(text.get<std::string>()).has_value()) << text;
  }
}

TEST(SemverConformance, SpecExamplesAndPrecedenceChains) {
  auto data = load("semver-org-examples.json");
  for (const auto& text : data["valid_examples"]) {
    auto v = sv::parse(text.get<std::string>());
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(v->to_string(), text.get<std::string>());
  }
  for (const auto& chain : data["precedence_chains"]) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      for (std::size_t j = 0; j < chain.size(); ++j) {
        auto a = must_parse(chain[i].get<std::string>()), b = must_parse(chain[j].get<std::string>());
        EXPECT_EQ(sv::precedence(a, b), i <=> j) << chain[i] << " vs " << chain[j];
        EXPECT_EQ(sv::compare_with_build(a, b), i <=> j) << chain[i] << " vs " << chain[j];
      }
    }
  }
}

TEST(SemverConformance, NodeSemverValidVersions) {
  for (const auto& row : load("node-semver-valid-versions.json")) {
    auto text = row[0].get<std::string>();
    // A leading "v" is not SemVer; only the lenient reading (which drops it) accepts it.
    EXPECT_EQ(sv::parse(text).has_value(), text[0] != 'v') << text;
    auto v = must_parse(text);
    EXPECT_EQ(v.major, row[1].get<std::uint64_t>());
    EXPECT_EQ(v.minor, row[2].get<std::uint64_t>());
    EXPECT_EQ(v.patch, row[3].get<std::uint64_t>());
    std::vector<std::string> pre, build;
    for (const auto& p : row[4]) pre.push_back(p.is_string() ? p.get<std::string>() : p.dump());
    for (const auto& b : row[5]) build.push_back(b.get<std::string>());
    EXPECT_EQ(v.pre, pre) << text;
    EXPECT_EQ(v.build, build) << text;
  }
}

TEST(SemverConformance, NodeSemverInvalidVersions) {
  for (const auto& row : load("node-semver-invalid-versions.json")) {
    auto text = row[0].get<std::string>();
    auto reason = row[1].get<std::string>();
    // "too big" and "too long" are JavaScript limits, not SemVer rules: 90071992547409910 is a
    // valid major number that fits 64 bits.
    if (reason == "too big") {
      EXPECT_TRUE(sv::parse(text).has_value()) << text;
      continue;
    }
    EXPECT_FALSE(sv::parse_lenient_v(text).has_value()) << text;
  }
}

TEST(SemverConformance, NodeSemverComparisons) {
  for (const auto& row : load("node-semver-comparisons.json")) {
    auto a = must_parse(row[0].get<std::string>()), b = must_parse(row[1].get<std::string>());
    EXPECT_EQ(sv::precedence(a, b), std::strong_ordering::greater) << row.dump();
    EXPECT_EQ(sv::precedence(b, a), std::strong_ordering::less) << row.dump();
    EXPECT_EQ(sv::compare_with_build(a, b), std::strong_ordering::greater) << row.dump();
  }
}

TEST(SemverConformance, NodeSemverEquality) {
  int used = 0;
  for (const auto& row : load("node-semver-equality.json")) {
    // "=" prefixes and spaces are node-semver's loose forms, not SemVer: skipped.
    auto a = sv::parse_lenient_v(row[0].get<std::string>());
    auto b = sv::parse_lenient_v(row[1].get<std::string>());
    if (!a || !b) continue;
    ++used;
    EXPECT_EQ(sv::precedence(*a, *b), std::strong_ordering::equal) << row.dump();
    // Build metadata alone breaks the tie in the update check's ordering.
    EXPECT_EQ(sv::compare_with_build(*a, *b) == 0, a->build == b->build) << row.dump();
  }
  EXPECT_GT(used, 0);
}

TEST(Semver, LenientParsingDropsOnlyLeadingLowerCaseV) {
  struct row { const char* text; bool ok; };
  for (auto [text, ok] : {row{"v0.3.0", true}, row{"vvv0.3.0", true}, row{"0.3.0", true},
                          row{"V0.3.0", false}, row{"v", false}, row{"", false},
                          row{" v0.3.0", false}, row{"v 0.3.0", false}, row{"v0.3.0v", false}}) {
    EXPECT_EQ(sv::parse_lenient_v(text).has_value(), ok) << text;
  }
  EXPECT_EQ(sv::parse_lenient_v("vv1.2.3-rc.1+b.5")->to_string(), "1.2.3-rc.1+b.5");
}

TEST(Semver, NumbersAtTheEdgesOf64Bits) {
  EXPECT_EQ(sv::parse("18446744073709551615.0.0")->major, 18446744073709551615u);
  EXPECT_FALSE(sv::parse("18446744073709551616.0.0").has_value());
  // Numeric pre-release identifiers have no size limit and compare as numbers.
  auto big = must_parse("1.0.0-100000000000000000000000"), small = must_parse("1.0.0-99999999999999999999999");
  EXPECT_EQ(sv::precedence(big, small), std::strong_ordering::greater);
}

TEST(Semver, UpdateOrderingAgainstTheCurrentVersion) {
  // Is the offered version (left) newer than the current one (right)?
  struct row { const char* offered; const char* current; bool newer; };
  for (auto [offered, current, newer] : {
           row{"0.3.0", "0.2.0", true},       row{"0.2.0", "0.2.0", false},
           row{"0.1.9", "0.2.0", false},      row{"0.2.0-rc.1", "0.2.0", false},
           row{"0.3.0-beta.1", "0.2.0", true}, row{"0.2.0+2", "0.2.0", true},
           row{"0.2.0+10", "0.2.0+9", true},  row{"0.2.0+9", "0.2.0+10", false},
           row{"0.2.0+a", "0.2.0+9", true},   row{"0.2.0+b.1", "0.2.0+b", true},
           row{"0.2.0-rc.1+9", "0.2.0", false}, row{"1.0.0", "0.99.99", true}}) {
    auto o = must_parse(offered), c = must_parse(current);
    EXPECT_EQ(sv::compare_with_build(o, c) > 0, newer) << offered << " vs " << current;
  }
  // Numerically equal build identifiers with other text are not equal versions.
  EXPECT_NE(sv::compare_with_build(must_parse("0.2.0+01"), must_parse("0.2.0+1")), std::strong_ordering::equal);
  // compare_with_build is equal exactly when the versions are equal in every part.
  EXPECT_EQ(sv::compare_with_build(must_parse("1.0.0+b.1"), must_parse("1.0.0+b.1")), std::strong_ordering::equal);
}
