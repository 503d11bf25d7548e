// Internal URL record, percent-encode sets and host parsing shared by the parser files.
// Pure functions over values; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "norvel/url/url.hpp"

namespace norvel::url::detail {

// Which special scheme a URL has (0 when not special). Values are stored in url::scheme_kind_.
enum scheme_kind : std::uint8_t {
  kind_none = 0,
  kind_http = 1,
  kind_https = 2,
  kind_ws = 3,
  kind_wss = 4,
  kind_ftp = 5,
  kind_file = 6,
};

scheme_kind kind_of(std::string_view scheme) noexcept;

// A URL's path segments, held in their serialized form ("/a/b") so that appending, removing the
// last segment and serializing cost time in proportion to the text only.
class path_list {
 public:
  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return count_; }
  std::string_view first() const noexcept {
    std::string_view t(text_);
    if (t.empty()) return t;
    std::size_t end = t.find('/', 1);
    return t.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  }
  void push(std::string_view segment) {
    text_.push_back('/');
    text_.append(segment);
    ++count_;
  }
  void pop_back() noexcept {
    if (count_ == 0) return;
    text_.erase(text_.rfind('/'));
    --count_;
  }
  void reserve(std::size_t n) { text_.reserve(n); }
  void clear() noexcept {
    text_.clear();
    count_ = 0;
  }
  // Takes a serialized path (empty, or "/" followed by segments joined by "/").
  void assign(std::string_view serialized) {
    text_.assign(serialized);
    count_ = 0;
    for (char c : serialized) count_ += c == '/' ? 1 : 0;
  }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
  std::size_t count_ = 0;
};

// The URL record the basic parser works on; turned into a url by `build`.
struct record {
  std::string scheme;
  scheme_kind kind = kind_none;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialized host; "" is the empty host
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  std::string opaque;               // the path when opaque_path
  path_list path;                   // segments otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const noexcept { return kind != kind_none; }
  bool has_credentials() const noexcept { return !username.empty() || !password.empty(); }
};

// A percent-encode set: the bytes that must be written as %XX. Bytes >= 0x80 always are.
class encode_set {
 public:
  constexpr explicit encode_set(std::array<std::uint64_t, 2> low) : bits_(low) {}
  constexpr bool contains(unsigned char c) const noexcept {
    return c >= 0x80 || ((bits_[c >> 6] >> (c & 63)) & 1u) != 0;
  }

 private:
  std::array<std::uint64_t, 2> bits_;
};

extern const encode_set c0_control_set;
extern const encode_set fragment_set;
extern const encode_set query_set;
extern const encode_set special_query_set;
extern const encode_set path_set;
extern const encode_set userinfo_set;
extern const encode_set component_set;
extern const encode_set form_set;

// Appends `c` to `out`, as %XX when the set contains it.
void percent_encode_byte(std::string& out, unsigned char c, const encode_set& set);
// Appends every byte of `text` to `out` through percent_encode_byte.
void percent_encode(std::string& out, std::string_view text, const encode_set& set);
// Percent-decodes bytes (a "%" not followed by two hex digits stays as it is).
std::string percent_decode(std::string_view text);
using norvel::url::is_valid_utf8;
using norvel::url::to_valid_utf8;

// The host parser. `not_special` selects the opaque-host parser for non-special schemes.
tl::expected<std::string, parse_error> parse_host(std::string_view input, bool not_special);

}  // namespace norvel::url::detail
