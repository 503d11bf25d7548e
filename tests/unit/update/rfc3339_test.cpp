// RFC 3339 date-times: the JSON Schema test suite's format data and the offset arithmetic.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "norvel/update/rfc3339.hpp"

namespace up = norvel::update;

namespace {

// Runs every string entry of one suite file through `accepts`.
template <class F>
void run_suite(const std::string& name, F accepts) {
  std::ifstream in(std::string(NORVEL_TEST_DATA_DIR) + "/rfc3339/" + name);
  ASSERT_TRUE(in) << name;
  int count = 0;
  for (const auto& group : nlohmann::json::parse(in)) {
    for (const auto& test : group["tests"]) {
      if (!test["data"].is_string()) continue;  // about the validator, not RFC 3339
      ++count;
      auto data = test["data"].get<std::string>();
      EXPECT_EQ(accepts(data), test["valid"].get<bool>()) << test["description"] << ": " << data;
    }
  }
  EXPECT_GT(count, 0);
}

}  // namespace

TEST(Rfc3339Conformance, DateTime) {
  run_suite("date-time.json", [](const std::string& s) { return up::parse_date_time(s).has_value(); });
}

TEST(Rfc3339Conformance, FullDate) {
  run_suite("date.json", [](const std::string& s) { return up::parse_full_date(s).has_value(); });
}

TEST(Rfc3339Conformance, FullTime) {
  run_suite("time.json", [](const std::string& s) { return up::parse_full_time(s).has_value(); });
}

TEST(Rfc3339, FieldsAndOffsets) {
  auto dt = up::parse_date_time("2024-05-01T10:00:00Z");
  ASSERT_TRUE(dt);
  EXPECT_EQ(dt->date, (up::date{2024, 5, 1}));
  EXPECT_EQ(dt->time, (up::time_of_day{10, 0, 0, 0, 0, false}));

  dt = up::parse_date_time("1937-01-01T12:00:27.87+00:20");
  ASSERT_TRUE(dt);
  EXPECT_EQ(dt->time.nanosecond, 870000000u);
  EXPECT_EQ(dt->time.offset_minutes, 20);

  dt = up::parse_date_time("1990-12-31T15:59:50.1234567891-08:30");
  ASSERT_TRUE(dt);
  EXPECT_EQ(dt->time.nanosecond, 123456789u);  // digits beyond nanoseconds are dropped
  EXPECT_EQ(dt->time.offset_minutes, -(8 * 60 + 30));

  dt = up::parse_date_time("2024-05-01T10:00:00-00:00");
  ASSERT_TRUE(dt);
  EXPECT_TRUE(dt->time.unknown_offset);
  EXPECT_EQ(dt->time.offset_minutes, 0);
  // The manifest's example of a bare date, and a few more near misses.
  for (const char* bad : {"2024-05-01", "2024-05-01T10:00:00", "2024-05-01T10:00:00.Z", "2024-05-01 10:00:00Z",
                          "2024-05-01T10:00Z", ""}) {
    EXPECT_FALSE(up::parse_date_time(bad).has_value()) << bad;
  }
}
