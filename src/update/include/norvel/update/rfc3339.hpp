// RFC 3339 date-time parsing (full-date "T" full-time with its offset). Pure values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace norvel::update {

struct date {
  int year = 0;   // 0000-9999
  int month = 0;  // 1-12
  int day = 0;    // 1-28/29/30/31 by month and leap year
  friend bool operator==(const date&, const date&) = default;
};

struct time_of_day {
  int hour = 0;                  // 0-23
  int minute = 0;                // 0-59
  int second = 0;                // 0-60; 60 only at 23:59 UTC (a leap second)
  std::uint32_t nanosecond = 0;  // the fraction, digits beyond the ninth dropped
  int offset_minutes = 0;        // local time minus UTC; "Z" and "-00:00" are 0
  bool unknown_offset = false;   // "-00:00": UTC time, local offset unknown
  friend bool operator==(const time_of_day&, const time_of_day&) = default;
};

struct date_time {
  update::date date;
  time_of_day time;
  friend bool operator==(const date_time&, const date_time&) = default;
};

// "1985-04-12T23:20:50.52Z", "1996-12-19T16:39:57-08:00"; "t" and "z" accepted in lower case.
// Nothing before or after the value is allowed. The error is a short English text.
[[nodiscard]] tl::expected<date_time, std::string> parse_date_time(std::string_view text);
// full-date alone: "1985-04-12".
[[nodiscard]] tl::expected<date, std::string> parse_full_date(std::string_view text);
// full-time alone (with its offset): "23:20:50.52Z".
[[nodiscard]] tl::expected<time_of_day, std::string> parse_full_time(std::string_view text);

}  // namespace norvel::update
