// RFC 3339 date-time parser.
#include "norvel/update/rfc3339.hpp"

namespace norvel::update {
namespace {

// A cursor over the text; every field is a fixed number of ASCII digits.
struct reader {
  std::string_view s;
  std::size_t pos = 0;

  // Reads exactly n digits; on any failure pos stays where it was. The size check cannot underflow
  // because pos never passes the end of s.
  bool digits(std::size_t n, int& out) {
    if (s.size() - pos < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
  }
  bool literal(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // Accepts c or its lowercase form; meant for uppercase letters, as with 'T' and 'Z'.
  bool literal_ci(char c) { return literal(c) || literal(static_cast<char>(c - 'A' + 'a')); }
  bool at_end() const { return pos == s.size(); }
};

// A year divisible by 100 but not by 400 is not leap; one divisible by 400 is.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must already be 1-12; read_date checks the month before calling this.
int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

tl::expected<date, std::string> read_date(reader& r) {
  date d;
  if (!r.digits(4, d.year) || !r.literal('-') || !r.digits(2, d.month) || !r.literal('-') ||
      !r.digits(2, d.day)) {
    return tl::unexpected(std::string("expected YYYY-MM-DD"));
  }
  if (d.month < 1 || d.month > 12) return tl::unexpected(std::string("month out of range"));
  if (d.day < 1 || d.day > days_in_month(d.year, d.month)) return tl::unexpected(std::string("day out of range"));
  return d;
}

tl::expected<time_of_day, std::string> read_time(reader& r) {
  time_of_day t;
  if (!r.digits(2, t.hour) || !r.literal(':') || !r.digits(2, t.minute) || !r.literal(':') ||
      !r.digits(2, t.second)) {
    return tl::unexpected(std::string("expected hh:mm:ss"));
  }
  // A second of 60 is allowed here and is tied to the end of a UTC day further down.
  if (t.hour > 23 || t.minute > 59 || t.second > 60) return tl::unexpected(std::string("time out of range"));
  if (r.literal('.')) {
    std::size_t count = 0;
    int digit = 0;
    // Digits past the ninth are read but dropped, so the value is truncated. A shorter fraction is
    // scaled up: ".5" gives 5, then 500000000 after eight multiplications by ten.
    while (r.digits(1, digit)) {
      if (count < 9) t.nanosecond = t.nanosecond * 10 + static_cast<std::uint32_t>(digit);
      ++count;
    }
    if (count == 0) return tl::unexpected(std::string("empty second fraction"));
    for (; count < 9; ++count) t.nanosecond *= 10;
  }
  if (!r.literal_ci('Z')) {
    bool negative = r.literal('-');
    if (!negative && !r.literal('+')) return tl::unexpected(std::string("expected a time offset"));
    int oh = 0, om = 0;
    if (!r.digits(2, oh) || !r.literal(':') || !r.digits(2, om)) {
      return tl::unexpected(std::string("expected an offset of the form +hh:mm"));
    }
    if (oh > 23 || om > 59) return tl::unexpected(std::string("offset out of range"));
    t.offset_minutes = (negative ? -1 : 1) * (oh * 60 + om);
    // "-00:00" and "+00:00" both give offset zero, but only the negative form sets unknown_offset.
    t.unknown_offset = negative && t.offset_minutes == 0;
  }
  // A leap second is only ever inserted at the end of a UTC day.
  if (t.second == 60) {
    // Local minutes minus the offset give the UTC minute of the day, wrapped into 0-1439 even when
    // negative. Example: 15:59:60-08:00 gives 959 + 480 = 1439, which is 23:59. Example:
    // 00:59:60+01:00 gives -1, which wraps to 1439.
    int utc = ((t.hour * 60 + t.minute - t.offset_minutes) % 1440 + 1440) % 1440;
    if (utc != 23 * 60 + 59) return tl::unexpected(std::string("leap second not at 23:59 UTC"));
  }
  return t;
}

template <class T>
tl::expected<T, std::string> whole(reader& r, tl::expected<T, std::string> value) {
  // Errors pass through unchanged; only a good value followed by leftover text becomes an error.
  if (value && !r.at_end()) return tl::unexpected(std::string("unexpected text after the value"));
  return value;
}

}  // namespace

tl::expected<date_time, std::string> parse_date_time(std::string_view text) {
  reader r{text};
  auto d = read_date(r);
  if (!d) return tl::unexpected(d.error());
  // The separator may be 'T' or 't'. The end-of-input check comes only after the time, so trailing
  // text is reported there.
  if (!r.literal_ci('T')) return tl::unexpected(std::string("expected 'T' between date and time"));
  auto t = whole(r, read_time(r));
  if (!t) return tl::unexpected(t.error());
  return date_time{*d, *t};
}

tl::expected<date, std::string> parse_full_date(std::string_view text) {
  reader r{text};
  return whole(r, read_date(r));
}

tl::expected<time_of_day, std::string> parse_full_time(std::string_view text) {
  reader r{text};
  return whole(r, read_time(r));
}

}  // namespace norvel::update
