// The host parser: domains (IDNA through libidn2), IPv4 in every numeric form, IPv6, opaque hosts.
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "record.hpp"

namespace norvel::url::detail {
namespace {

using host_result = tl::expected<std::string, parse_error>;

bool is_ascii_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
bool is_ascii_hex(unsigned char c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_digit(unsigned char c) noexcept {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Only called on bytes already checked with is_ascii_hex; any other byte gives a meaningless
  // value.
  return c - 'A' + 10;
}
char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Any of these bytes makes a host fail. The list is used as it is for opaque hosts and, widened
// below, for domains.
bool is_forbidden_host_code_point(unsigned char c) noexcept {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Also rejects every C0 control, '%' and DEL. This runs on the result after percent-decoding and
// IDNA, so a '%' that survives decoding, as from "%25", fails here.
bool is_forbidden_domain_code_point(unsigned char c) noexcept {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 -------------------------------------------------------------------------------------

using ipv6_address = std::array<std::uint16_t, 8>;

// Parses the text between the brackets into eight 16-bit pieces. compress holds the piece index
// where "::" stood, or -1 when there was none.
std::optional<ipv6_address> parse_ipv6(std::string_view input) {
  ipv6_address address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  const std::size_t n = input.size();
  // at returns -1 past the end, so every look-ahead is bounds-checked and -1 also ends the loops.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

  // A leading "::" is taken here; a single leading colon fails.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) return std::nullopt;
    // A piece's own trailing colon is consumed right after the piece, so a colon seen here is the
    // second one of a "::". A second "::" fails.
    if (at(pointer) == ':') {
      if (compress != -1) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Reads up to four hex digits; a fifth is left unread and then fails as an unexpected
    // character.
    while (length < 4 && at(pointer) != -1 && is_ascii_hex(static_cast<unsigned char>(at(pointer)))) {
      value = value * 16 + static_cast<unsigned>(hex_digit(static_cast<unsigned char>(at(pointer))));
      ++pointer;
      ++length;
    }
    // An embedded dotted IPv4 address: the digits just read are reread as decimal. It needs two
    // free pieces, so at most six pieces may come before it.
    if (at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      pointer -= static_cast<std::size_t>(length);
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (at(pointer) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(pointer)))) return std::nullopt;
        while (at(pointer) != -1 && is_ascii_digit(static_cast<unsigned char>(at(pointer)))) {
          int number = at(pointer) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        // Two numbers fill one piece, high byte first: 192 then 168 gives 192 * 256 + 168 =
        // 0xC0A8.
        address[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      // Exactly four numbers are required, and the dotted part must end the input.
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(pointer) == ':') {
      ++pointer;
      // A colon at the very end, as in "1:", fails.
      if (at(pointer) == -1) return std::nullopt;
    } else if (at(pointer) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces written after the "::" to the end of the address. Example "1::2": pieces 1
  // and 2 sit at indexes 0 and 1, and compress is 1. One swap moves 2 to index 7, leaving zeros
  // between.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const ipv6_address& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    std::uint16_t piece = address[static_cast<std::size_t>(i)];
    // Skips the rest of the compressed run once "::" has been written.
    if (ignore0 && piece == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // At index 0 no colon has been written yet, so both are added; elsewhere the previous piece
      // already ended with one.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    // Leading zero digits of a piece are dropped, but the last digit always prints, so a zero
    // piece prints "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (piece >> shift) & 15u;
      if (digit != 0 || started || shift == 0) {
        out.push_back(hex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- IPv4 -------------------------------------------------------------------------------------

// The IPv4 number parser. Values above 2^32 saturate (they fail later either way).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // A "0x" or "0X" prefix selects hex, and any other leading zero followed by more text selects
  // octal. "0" alone stays decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // A bare prefix such as "0x" is the number zero.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  // Saturating at 2^40 keeps value * radix within 64 bits while every too-large value still stays
  // above 2^32.
  constexpr std::uint64_t cap = std::uint64_t{1} << 40;
  for (char ch : input) {
    auto c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      digit = static_cast<unsigned>(hex_digit(c));
    } else {
      if (!is_ascii_digit(c)) return std::nullopt;
      digit = c - '0';
      // In octal the digits 8 and 9 fail, so "09" is not a number.
      if (digit >= radix) return std::nullopt;
    }
    value = value * radix + digit;
    if (value > cap) value = cap;
  }
  return value;
}

// Decides whether the host must be read as IPv4. After one trailing dot is dropped, the last label
// must be all ASCII digits or parse as an IPv4 number. Example: "a.0x1" gives true, while "a.b"
// and "a." give false. An empty last label fails the number parser and gives false.
bool ends_in_a_number(std::string_view input) {
  std::string_view rest = input;
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);  // one trailing dot is ignored
  std::size_t dot = rest.rfind('.');
  std::string_view last = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Takes up to four dot-separated numbers in any of the number parser's bases. Every part but the
// last must be at most 255, and the last fills the remaining bytes.
host_result parse_ipv4(std::string_view input) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t dot = input.find('.', start);
    std::string_view part = input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fifth part fails, and so does any empty part, since the number parser refuses empty text.
    if (count == 4) return tl::unexpected(parse_error::invalid_host);
    auto number = parse_ipv4_number(part);
    if (!number) return tl::unexpected(parse_error::invalid_host);
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return tl::unexpected(parse_error::invalid_host);
  }
  // Bytes left for the last number: with count 1 it must be below 2^32, with count 4 below 256.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return tl::unexpected(parse_error::invalid_host);
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// ---- domains ----------------------------------------------------------------------------------

bool is_ascii(std::string_view text) noexcept {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

struct idn2_string_deleter {
  void operator()(char* p) const noexcept { idn2_free(p); }
};

// True when `label` holds one of the four deviation characters, the only code points where
// transitional and nontransitional processing differ: U+00DF, U+03C2, U+200C, U+200D.
bool has_deviation_character(std::string_view label) noexcept {
  return label.find("\xC3\x9F") != std::string_view::npos || label.find("\xCF\x82") != std::string_view::npos ||
         label.find("\xE2\x80\x8C") != std::string_view::npos || label.find("\xE2\x80\x8D") != std::string_view::npos;
}

// Works out the sequence length from the lead byte alone and expects valid UTF-8.
std::string_view::size_type utf8_length(unsigned char lead) noexcept {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Code points of valid UTF-8 text.
std::u32string utf8_to_code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    // std::min stops a sequence that is cut off at the end of the text from reading past it.
    std::size_t len = std::min(utf8_length(lead), text.size() - i);
    char32_t cp = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Punycode (RFC 3492) encoding of one label.
std::optional<std::string> punycode_encode(const std::u32string& input) {
  // These are the fixed Punycode parameters. limit bounds delta, and going over it ends the
  // encoding with no result.
  constexpr std::uint64_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  constexpr std::uint64_t limit = 0x7FFFFFFF;
  // Adapts the bias after each encoded code point. The first delta is divided by damp and later
  // ones by 2, then the result is scaled by the number of points handled so far.
  auto adapt = [](std::uint64_t delta, std::uint64_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint64_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  // Digit values 0-25 become a-z and 26-35 become 0-9; for example, 27 gives '1'.
  auto digit = [](std::uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  std::string out;
  // Code points below 0x80 are copied in order; the '-' delimiter follows only when at least one
  // was copied.
  for (char32_t c : input) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const std::uint64_t b = out.size();
  std::uint64_t h = b;
  if (b > 0) out.push_back('-');
  std::uint64_t n = 128, delta = 0, bias = 72;
  // Each round takes the smallest code point not yet handled (m). For each place it occurs, it
  // encodes how far the encoder state has moved, as a variable-length number.
  while (h < input.size()) {
    std::uint64_t m = limit;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Raising n to m costs one step for each of the h + 1 insertion positions.
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n) ++delta;
      if (c == n) {
        std::uint64_t q = delta;
        for (std::uint64_t k = base;; k += base) {
          // The threshold t is clamped to tmin..tmax around bias. A digit at least t continues the
          // number, and the first digit below t ends it.
          std::uint64_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
          if (q < t) break;
          out.push_back(digit(t + (q - t) % (base - t)));
          q = (q - t) / (base - t);
        }
        out.push_back(digit(q));
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
      if (delta > limit) return std::nullopt;
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::string> idn2_lookup(const std::string& text, int flags, int* rc_out = nullptr) {
  char* raw = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(text.c_str()), reinterpret_cast<std::uint8_t**>(&raw),
                          flags);
  // Whatever libidn2 returned is freed on every path, failure included.
  std::unique_ptr<char, idn2_string_deleter> owned(raw);
  // The raw return code lets idna_to_ascii tell the hyphen-rule failures apart from the others.
  if (rc_out != nullptr) *rc_out = rc;
  if (rc != IDN2_OK || raw == nullptr) return std::nullopt;
  return std::string(raw);
}

// Decodes "xn--" labels back to UTF-8 and frees libidn2's buffer on every path.
std::optional<std::string> idn2_to_unicode(const std::string& ascii) {
  char* raw = nullptr;
  int rc = idn2_to_unicode_8z8z(ascii.c_str(), &raw, 0);
  std::unique_ptr<char, idn2_string_deleter> owned(raw);
  if (rc != IDN2_OK || raw == nullptr) return std::nullopt;
  return std::string(raw);
}

// libidn2 always applies the hyphen rules (no "--" in the third and fourth positions, no hyphen
// first or last), which the URL Standard turns off. For such a label the mapping and the other
// checks are run on the label with an "a" on each side, and the padding is taken off the
// (decoded) result again, which is then encoded once more.
std::optional<std::string> to_ascii_without_hyphen_rules(const std::string& label, int flags) {
  auto padded = idn2_lookup("a" + label + "a", flags);
  if (!padded) return std::nullopt;
  auto unicode = idn2_to_unicode(*padded);
  // The padding is removed only when the decoded text still starts and ends with the added 'a'.
  if (!unicode || unicode->size() < 2 || unicode->front() != 'a' || unicode->back() != 'a') return std::nullopt;
  std::string_view mapped = std::string_view(*unicode).substr(1, unicode->size() - 2);
  // A dot at either end would leave an empty label at that edge of the original label, so it is
  // refused.
  if (mapped.empty() || mapped.front() == '.' || mapped.back() == '.') return std::nullopt;
  // The padding must not hide a leading combining mark: the first code point alone must pass.
  auto first_length = utf8_length(static_cast<unsigned char>(mapped.front()));
  if (first_length > 1 && !idn2_lookup(std::string(mapped.substr(0, first_length)), flags)) return std::nullopt;
  std::string out;
  std::size_t start = 0;
  // The mapped text may hold several labels. ASCII labels are kept, and the others get "xn--" plus
  // their Punycode.
  while (true) {
    std::size_t dot = mapped.find('.', start);
    std::string_view part = mapped.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (is_ascii(part)) {
      out += part;
    } else {
      auto encoded = punycode_encode(utf8_to_code_points(part));
      if (!encoded) return std::nullopt;
      out += "xn--";
      out += *encoded;
    }
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

// UTS #46 ToASCII (nontransitional) of a non-ASCII label, which may map to several labels.
// libidn2's nontransitional mode also applies the IDNA2008 disallowed list (it refuses U+2603,
// which the URL Standard accepts); without deviation characters its transitional mode gives the
// same result as nontransitional processing and checks against the UTS #46 table only, so that
// mode is used then.
std::optional<std::string> idna_to_ascii(const std::string& label) {
  const int flags = has_deviation_character(label) ? IDN2_NONTRANSITIONAL : IDN2_TRANSITIONAL;
  int rc = IDN2_OK;
  auto ascii = idn2_lookup(label, flags, &rc);
  // Only the two hyphen-rule codes take the padded path; any other failure gives no result.
  if (!ascii && (rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND)) return to_ascii_without_hyphen_rules(label, flags);
  return ascii;
}

// The domain-to-ASCII steps with beStrict false. ASCII labels are lowercased, which is what UTS #46
// mapping does to them (A-labels are kept as written, lowercased); other labels go through libidn2.
host_result domain_to_ascii(std::string_view domain) {
  std::string result;
  result.reserve(domain.size());
  // An all-ASCII domain never reaches libidn2; it is only lowercased, so "EXAMPLE.test" becomes
  // "example.test".
  if (is_ascii(domain)) {
    for (char c : domain) result.push_back(ascii_lower(c));
  } else {
    std::size_t start = 0;
    while (true) {
      std::size_t dot = domain.find('.', start);
      std::size_t end = dot == std::string_view::npos ? domain.size() : dot;
      std::string_view label = domain.substr(start, end - start);
      if (is_ascii(label)) {
        for (char c : label) result.push_back(ascii_lower(c));
      } else {
        // A NUL would cut the label short when passed to libidn2 as a C string, so it fails here.
        if (label.find('\0') != std::string_view::npos) return tl::unexpected(parse_error::invalid_host);
        auto ascii = idna_to_ascii(std::string(label));
        if (!ascii) return tl::unexpected(parse_error::invalid_host);
        // The converted text may contain dots of its own and is appended as it is.
        result += *ascii;
      }
      if (dot == std::string_view::npos) break;
      result.push_back('.');
      start = dot + 1;
    }
  }
  // An empty domain fails here.
  if (result.empty()) return tl::unexpected(parse_error::invalid_host);
  for (char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return tl::unexpected(parse_error::invalid_host);
  }
  return result;
}

// Opaque hosts are not decoded or mapped. Forbidden bytes fail; then C0 controls, DEL and bytes
// above 0x7F are percent-encoded, and '%' is kept.
host_result parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return tl::unexpected(parse_error::invalid_host);
  }
  std::string out;
  out.reserve(input.size());
  percent_encode(out, input, c0_control_set);
  return out;
}

}  // namespace

host_result parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    // The brackets must enclose the address, so "[" alone or "[::1" fails.
    if (input.size() < 2 || input.back() != ']') return tl::unexpected(parse_error::invalid_host);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return tl::unexpected(parse_error::invalid_host);
    return serialize_ipv6(*address);
  }
  // Non-special schemes get an opaque host, with no decoding, IDNA or IPv4 reading.
  if (not_special) return parse_opaque_host(input);
  // Special hosts are percent-decoded first, so "%41" becomes "A" and then "a" after lowercasing.
  std::string domain = percent_decode(input);
  // Ill-formed UTF-8 left by decoding is replaced with U+FFFD before the domain steps.
  if (!is_valid_utf8(domain)) domain = to_valid_utf8(domain);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace norvel::url::detail
