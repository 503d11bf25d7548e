// Percent-encode sets, percent-decoding, UTF-8 repair and the form-urlencoded serializer.
#include <initializer_list>

#include "record.hpp"

namespace norvel::url::detail {
namespace {

// Sets one bit per extra byte: bytes 0-63 go in the first word and 64-127 in the second. Example:
// '`' (0x60, 96) sets bit 32 of the second word.
constexpr std::array<std::uint64_t, 2> with(std::array<std::uint64_t, 2> bits, std::initializer_list<char> extra) {
  for (char ch : extra) {
    auto c = static_cast<unsigned char>(ch);
    bits[c >> 6] |= std::uint64_t{1} << (c & 63);
  }
  return bits;
}

// C0 controls and U+007F (everything above is encoded by encode_set itself).
constexpr std::array<std::uint64_t, 2> c0_bits{0xFFFFFFFFull, std::uint64_t{1} << (0x7F - 64)};
// Sets build on earlier ones: query, path, userinfo, component and form each extend the one
// before. special_query extends query, and fragment extends the C0 set. A byte added to a base set
// is therefore in every set built on it.
constexpr auto fragment_bits = with(c0_bits, {' ', '"', '<', '>', '`'});
constexpr auto query_bits = with(c0_bits, {' ', '"', '#', '<', '>'});
constexpr auto special_query_bits = with(query_bits, {'\''});
constexpr auto path_bits = with(query_bits, {'?', '^', '`', '{', '}'});
constexpr auto userinfo_bits = with(path_bits, {'/', ':', ';', '=', '@', '[', '\\', ']', '^', '|'});
constexpr auto component_bits = with(userinfo_bits, {'$', '%', '&', '+', ','});
constexpr auto form_bits = with(component_bits, {'!', '\'', '(', ')', '~'});

constexpr char hex_upper[] = "0123456789ABCDEF";

// -1 marks a byte that is not a hex digit; both letter cases are accepted.
int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  std::size_t left = text.size() - i;
  if (b0 < 0x80) return 1;
  // Leads 0xC0 and 0xC1 could only give overlong forms, so two-byte leads start at 0xC2.
  // Continuation bytes and 0xF5 and above reach the final return 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return left >= 2 && (byte(i + 1) & 0xC0) == 0x80 ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    unsigned char b1 = byte(i + 1);
    // The second byte's range rules out overlong forms after 0xE0 and surrogates after 0xED. For
    // example, 0xED 0xA0 0x80 fails because 0xA0 is above 0x9F.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || (byte(i + 2) & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    unsigned char b1 = byte(i + 1);
    // After 0xF0 the second byte must be at least 0x90, which rules out overlong forms. After 0xF4
    // it must be at most 0x8F, so nothing goes past U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || (byte(i + 2) & 0xC0) != 0x80 || (byte(i + 3) & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

// How many bytes the decoder consumes for an ill-formed sequence at text[i] (maximal subpart rule).
std::size_t ill_formed_length(std::string_view text, std::size_t i) noexcept {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Counts the lead plus each following byte that still continues a valid prefix, stopping at the
  // first that cannot. Example: 0xE2 0x82 'A' gives 2, so those two bytes become one U+FFFD and
  // 'A' is read next. A lone 0x80 gives 1.
  std::size_t n = 1;
  for (std::size_t k = 0; k < need && i + n < text.size(); ++k) {
    unsigned char b = byte(i + n);
    if (k == 0 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
    ++n;
  }
  return n;
}

}  // namespace

const encode_set c0_control_set{c0_bits};
const encode_set fragment_set{fragment_bits};
const encode_set query_set{query_bits};
const encode_set special_query_set{special_query_bits};
const encode_set path_set{path_bits};
const encode_set userinfo_set{userinfo_bits};
const encode_set component_set{component_bits};
const encode_set form_set{form_bits};

void percent_encode_byte(std::string& out, unsigned char c, const encode_set& set) {
  if (set.contains(c)) {
    out.push_back('%');
    out.push_back(hex_upper[c >> 4]);
    out.push_back(hex_upper[c & 15]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Copies each run of bytes outside the set with one append, then encodes the byte that ended the
// run.
void percent_encode(std::string& out, std::string_view text, const encode_set& set) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && !set.contains(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    percent_encode_byte(out, static_cast<unsigned char>(text[run]), set);
    i = run + 1;
  }
}

std::string percent_decode(std::string_view text) {
  // Text without '%' is returned as a copy at once.
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // A '%' not followed by two hex digits, such as a final "%4" or "%zz", is kept as written.
    // Example: "%41b" gives 'A' then 'b'.
    if (c == '%' && i + 2 < text.size() && hex_value(static_cast<unsigned char>(text[i + 1])) >= 0 &&
        hex_value(static_cast<unsigned char>(text[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(text[i + 2]))));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace norvel::url::detail

namespace norvel::url {

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  // Headroom, since a U+FFFD is three bytes but may stand for a single ill-formed byte.
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = detail::utf8_sequence_length(text, i);
    if (n != 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips the bytes the replacement stands for, never fewer than one, so the loop always
      // advances.
      i += detail::ill_formed_length(text, i);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII bytes are taken without calling the sequence check.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = detail::utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}


std::string form_urlencode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Space is tested first because form_set contains it and would otherwise turn it into "%20".
    if (ch == ' ') {
      out.push_back('+');
    } else {
      detail::percent_encode_byte(out, static_cast<unsigned char>(ch), detail::form_set);
    }
  }
  return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  bool first = true;
  // An empty list gives an empty string, and a pair with empty name and value gives "=".
  for (const auto& [name, value] : pairs) {
    if (!first) out.push_back('&');
    first = false;
    out += form_urlencode_bytes(name);
    out.push_back('=');
    out += form_urlencode_bytes(value);
  }
  return out;
}

}  // namespace norvel::url
