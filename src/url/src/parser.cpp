// The basic URL parser (no state override): a state machine over the preprocessed input.
#include "record.hpp"

namespace norvel::url::detail {

// parse hands each record that parse_record produces to build, and gets a base's record through
// record_of_base.
tl::expected<url, parse_error> build(record&& r);
const record* record_of_base(const url& base, record& storage);

namespace {

// Each value is one state of the loop in parse_record. A state that wants the next state to see
// the same byte steps p back with --p, because the loop always advances p afterwards.
enum class state {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// at() turns every in-range byte into 0..255, so -1 never collides with a real byte and states can
// test end of input like any byte.
constexpr int eof = -1;

bool is_alpha(int c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }
char lower(int c) noexcept { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }
// Covers bytes 0x00 to 0x20 only; bytes of 0x80 and above are never trimmed.
bool is_c0_or_space(unsigned char c) noexcept { return c <= 0x20; }

// Exactly two bytes: a letter, then ':' or '|'. "C|" passes and "C|x" fails on size; the
// normalized form below accepts only ':'.
bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// "C:", "C:/x" and "c|#f" count as starting with a drive letter; "C:x" does not, because the third
// byte must be a delimiter.
bool starts_with_windows_drive_letter(std::string_view s) noexcept {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The 'e' of "%2e" may be either case, but the '2' is literal, so "%2E" matches and "%32" does
// not.
bool is_single_dot(std::string_view s) noexcept {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
}
bool is_percent_2e(std::string_view s) noexcept {
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E');
}
// Length picks the spelling: 2 is "..", 4 is ".%2e" or "%2e.", 6 is "%2e%2e", with each 'e' in
// either case.
bool is_double_dot(std::string_view s) noexcept {
  switch (s.size()) {
    case 2: return s == "..";
    case 4: return (s[0] == '.' && is_percent_2e(s.substr(1))) || (is_percent_2e(s.substr(0, 3)) && s[3] == '.');
    case 6: return is_percent_2e(s.substr(0, 3)) && is_percent_2e(s.substr(3));
    default: return false;
  }
}

// The base's credentials, host and port: what a relative reference keeps of its base's authority.
void copy_authority(record& url, const record& base) {
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.port = base.port;
}

// Drops the last path segment. A file URL whose only segment is a normalized drive such as "C:"
// keeps it, so ".." cannot climb above the drive.
void shorten_path(record& url) {
  if (url.kind == kind_file && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path.first())) return;
  url.path.pop_back();
}

// Trims leading and trailing C0 controls and spaces, removes tabs and newlines, repairs UTF-8.
// The result views the input itself when nothing but trimming was needed, else `storage`.
std::string_view preprocess(std::string_view input, std::string& storage) {
  std::size_t begin = 0, end = input.size();
  while (begin < end && is_c0_or_space(static_cast<unsigned char>(input[begin]))) ++begin;
  while (end > begin && is_c0_or_space(static_cast<unsigned char>(input[end - 1]))) --end;
  // Trimming runs before tab and newline removal, so a tab inside the trimmed span is removed,
  // never trimmed.
  input = input.substr(begin, end - begin);
  // The fast path returns a view into the caller's input with no copy.
  if (input.find_first_of("\t\n\r") == std::string_view::npos && is_valid_utf8(input)) return input;
  storage.reserve(input.size());
  while (!input.empty()) {
    // Copies the pieces between tab, CR and LF bytes, e.g. "a\tb\nc" becomes "abc".
    std::size_t stop = input.find_first_of("\t\n\r");
    storage.append(input.substr(0, stop));
    if (stop == std::string_view::npos) break;
    input.remove_prefix(stop + 1);
  }
  // storage is replaced by to_valid_utf8's result only when it still fails the UTF-8 check after
  // removal.
  if (!is_valid_utf8(storage)) storage = to_valid_utf8(storage);
  return storage;
}

}  // namespace

// Runs the state machine over the preprocessed input and returns the finished record or the first
// parse_error. base may be null. buffer carries the scheme, authority, host, port or path-segment
// text that is still pending between states, and each state clears it when it hands its content
// on.
tl::expected<record, parse_error> parse_record(std::string_view raw_input, const record* base) {
  std::string storage;
  // in may view storage, so storage must stay in scope as long as in is read.
  const std::string_view in = preprocess(raw_input, storage);
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());
  record url;
  state st = state::scheme_start;
  std::string buffer;
  // at_sign_seen and password_token_seen track credentials across '@' bytes; inside_brackets keeps
  // colons of a bracketed host from being read as the port separator.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Room for the rest of the input up front: long components then grow without repeated copies.
  url.path.reserve(in.size());

  // Out-of-range indexes, including -1 after a rewind, read as eof, so lookahead like at(p + 1)
  // needs no bounds check.
  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : eof;
  };
  // End of the run from `i` up to (not including) the first byte for which `stop` is true, or n.
  auto run_end = [&](std::ptrdiff_t i, auto stop) -> std::ptrdiff_t {
    while (i < n && !stop(static_cast<unsigned char>(in[static_cast<std::size_t>(i)]))) ++i;
    return i;
  };
  // Half-open range: bytes from `from` up to, not including, `to`.
  auto text = [&](std::ptrdiff_t from, std::ptrdiff_t to) -> std::string_view {
    return in.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  };
  // Empty at or past the end, so callers may pass p == n.
  auto remaining_from = [&](std::ptrdiff_t i) -> std::string_view {
    return i < n ? in.substr(static_cast<std::size_t>(i)) : std::string_view{};
  };

  // The body also runs with p == n and c == eof, so every state sees the end of input. A state
  // that rewinds at eof keeps the loop going for one more pass.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (st) {
      // A first byte that is not a letter goes to no_scheme, and --p hands that same byte over.
      case state::scheme_start:
        if (is_alpha(c)) {
          buffer.push_back(lower(c));
          st = state::scheme;
        } else {
          st = state::no_scheme;
          --p;
        }
        break;

      case state::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          url.kind = kind_of(url.scheme);
          buffer.clear();
          if (url.kind == kind_file) {
            st = state::file;
          } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
            st = state::special_relative_or_authority;
          } else if (url.special()) {
            st = state::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            st = state::path_or_authority;
            ++p;
          } else {
            url.opaque_path = true;
            url.opaque.reserve(static_cast<std::size_t>(n - p));
            st = state::opaque_path;
          }
        } else {
          buffer.clear();
          st = state::no_scheme;
          p = -1;
        }
        break;

      case state::no_scheme:
        // Without a base, or against an opaque-path base, only a fragment-only input like "#f" can
        // succeed. That case copies the base and consumes the '#'.
        if (base == nullptr || (base->opaque_path && c != '#')) {
          return tl::unexpected(parse_error::missing_scheme);
        } else if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.kind = base->kind;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment = std::string();
          st = state::fragment;
        } else if (base->kind != kind_file) {
          st = state::relative;
          --p;
        } else {
          st = state::file;
          --p;
        }
        break;

      case state::special_relative_or_authority:
        // Both slashes of "//" are consumed, and the next state skips any more.
        if (c == '/' && at(p + 1) == '/') {
          st = state::special_authority_ignore_slashes;
          ++p;
        } else {
          st = state::relative;
          --p;
        }
        break;

      case state::path_or_authority:
        // A second '/' after "x:/" means an authority follows. Otherwise that byte begins the
        // path, and the first slash is already consumed.
        if (c == '/') {
          st = state::authority;
        } else {
          st = state::path;
          --p;
        }
        break;

      // '/' or, for special schemes, '\\' starts a slash form. Any other byte inherits the base's
      // authority, path and query. '?' replaces the query, '#' keeps it, and eof leaves the base
      // minus its fragment. Any other byte drops the query and the base's last segment, so "c"
      // against path a/b gives a/c.
      case state::relative:
        url.scheme = base->scheme;
        url.kind = base->kind;
        if (c == '/') {
          st = state::relative_slash;
        } else if (url.special() && c == '\\') {
          st = state::relative_slash;
        } else {
          copy_authority(url, *base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            st = state::query;
          } else if (c == '#') {
            url.fragment = std::string();
            st = state::fragment;
          } else if (c != eof) {
            url.query.reset();
            shorten_path(url);
            st = state::path;
            --p;
          }
        }
        break;

      case state::relative_slash:
        if (url.special() && (c == '/' || c == '\\')) {
          st = state::special_authority_ignore_slashes;
        } else if (c == '/') {
          st = state::authority;
        } else {
          // A single slash keeps the base's authority but starts a fresh absolute path, since
          // url.path was never copied from the base.
          copy_authority(url, *base);
          st = state::path;
          --p;
        }
        break;

      case state::special_authority_slashes:
        if (c == '/' && at(p + 1) == '/') {
          st = state::special_authority_ignore_slashes;
          ++p;
        } else {
          // Missing slashes are tolerated: "http:h" against a non-http base reaches the authority
          // the same way, with --p re-reading the byte.
          st = state::special_authority_ignore_slashes;
          --p;
        }
        break;

      case state::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          st = state::authority;
          --p;
        }
        break;

      case state::authority:
        // On each '@', buffer goes into the credentials, split at the first ':' ever seen. A later
        // '@' puts "%40" ahead of the new buffer, so in "a:b@c@h" the text "c" lands in the
        // password behind "%40", and the bytes of "%40" are then encoded like any others.
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_byte(password_token_seen ? url.password : url.username, static_cast<unsigned char>(ch),
                                userinfo_set);
          }
          buffer.clear();
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return tl::unexpected(parse_error::invalid_credentials);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          st = state::host;
        } else {
          const bool special = url.special();
          // Copies the whole run up to the next delimiter at once. p = end - 1 makes the loop's
          // increment land on the delimiter.
          std::ptrdiff_t end = run_end(p, [special](unsigned char b) {
            return b == '@' || b == '/' || b == '?' || b == '#' || (special && b == '\\');
          });
          buffer.append(text(p, end));
          p = end - 1;
        }
        break;

      case state::host:
        // A colon inside brackets, as in "[::1]:80", stays in the host; only a colon outside them
        // starts the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return tl::unexpected(parse_error::invalid_host);
          auto host = parse_host(buffer, !url.special());
          if (!host) return tl::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          st = state::port;
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          // Special schemes require a non-empty host; non-special ones hand even an empty buffer
          // to parse_host.
          if (url.special() && buffer.empty()) return tl::unexpected(parse_error::invalid_host);
          auto host = parse_host(buffer, !url.special());
          if (!host) return tl::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          st = state::path_start;
        } else {
          // The run starts at p + 1 so that this byte is copied, and it stops at every bracket so
          // these flags see each one.
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          const bool special = url.special();
          std::ptrdiff_t end = run_end(p + 1, [special](unsigned char b) {
            return b == ':' || b == '/' || b == '?' || b == '#' || b == '[' || b == ']' || (special && b == '\\');
          });
          buffer.append(text(p, end));
          p = end - 1;
        }
        break;

      case state::port:
        if (is_digit(c)) {
          // Leading zeros are allowed; the value saturates above the largest port.
          buffer.push_back(static_cast<char>(c));
          // Past five digits, leading zeros are dropped: "000080" becomes "80" and "0000000"
          // becomes "0", while "123456" fails at once.
          if (buffer.size() > 5) {
            std::size_t first = buffer.find_first_not_of('0');
            if (first == std::string::npos) {
              buffer = "0";
            } else if (buffer.size() - first > 5) {
              return tl::unexpected(parse_error::invalid_port);
            } else {
              buffer.erase(0, first);
            }
          }
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            unsigned long value = 0;
            for (char d : buffer) value = value * 10 + static_cast<unsigned long>(d - '0');
            // At most five significant digits reach here, so value cannot overflow; "65536" still
            // fails.
            if (value > 65535) return tl::unexpected(parse_error::invalid_port);
            auto port = static_cast<std::uint16_t>(value);
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = port;
            }
            buffer.clear();
          }
          st = state::path_start;
          --p;
        } else {
          // Any other byte, as in "h:8a", is an invalid port.
          return tl::unexpected(parse_error::invalid_port);
        }
        break;

      // Every file URL starts with an empty host. Without a slash and with a file base, it
      // resolves like relative, except that input starting with a drive letter, such as "C:/y",
      // discards the base's path instead of shortening it.
      case state::file:
        url.scheme = "file";
        url.kind = kind_file;
        url.host = std::string();
        if (c == '/' || c == '\\') {
          st = state::file_slash;
        } else if (base != nullptr && base->kind == kind_file) {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            st = state::query;
          } else if (c == '#') {
            url.fragment = std::string();
            st = state::fragment;
          } else if (c != eof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(remaining_from(p))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            st = state::path;
            --p;
          }
        } else {
          st = state::path;
          --p;
        }
        break;

      case state::file_slash:
        if (c == '/' || c == '\\') {
          st = state::file_host;
        } else {
          if (base != nullptr && base->kind == kind_file) {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(remaining_from(p)) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path.first())) {
              url.path.push(base->path.first());
            }
          }
          st = state::path;
          --p;
        }
        break;

      case state::file_host:
        if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            st = state::path;
          } else if (buffer.empty()) {
            url.host = std::string();
            st = state::path_start;
          } else {
            auto host = parse_host(buffer, !url.special());
            if (!host) return tl::unexpected(host.error());
            // A host of "localhost" becomes the empty host.
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            st = state::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case state::path_start:
        // For special schemes a leading '/' or '\\' is consumed and path always follows, even at
        // eof. Non-special URLs may go straight to query or fragment, or stop at eof with an empty
        // path.
        if (url.special()) {
          st = state::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = std::string();
          st = state::query;
        } else if (c == '#') {
          url.fragment = std::string();
          st = state::fragment;
        } else if (c != eof) {
          st = state::path;
          if (c != '/') --p;
        }
        break;

      case state::path:
        // eof and each delimiter end a segment, even an empty one, so "/a/" keeps its trailing
        // empty segment.
        if (c == eof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url.special() && c == '\\');
          // ".." pops one segment, and "." is dropped. At the end of the path, either one pushes
          // an empty segment, so "/a/b/.." ends as a and "" and still serializes with a trailing
          // slash.
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.push({});
          } else if (is_single_dot(buffer) && !slash) {
            url.path.push({});
          } else if (!is_single_dot(buffer)) {
            // Only the first segment of a file path is normalized, so "C|" becomes "C:".
            if (url.kind == kind_file && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = std::string();
            st = state::query;
          } else if (c == '#') {
            url.fragment = std::string();
            st = state::fragment;
          }
        } else {
          const bool special = url.special();
          std::ptrdiff_t end = run_end(p, [special](unsigned char b) {
            return b == '/' || b == '?' || b == '#' || (special && b == '\\');
          });
          percent_encode(buffer, text(p, end), path_set);
          p = end - 1;
        }
        break;

      case state::opaque_path:
        if (c == '?') {
          url.query = std::string();
          st = state::query;
        } else if (c == '#') {
          url.fragment = std::string();
          st = state::fragment;
        } else if (c == ' ') {
          int next = at(p + 1);
          // A space is written as "%20" only when '?' or '#' follows it, and kept literal
          // otherwise.
          url.opaque += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != eof) {
          std::ptrdiff_t end = run_end(p, [](unsigned char b) { return b == '?' || b == '#' || b == ' '; });
          percent_encode(url.opaque, text(p, end), c0_control_set);
          p = end - 1;
        }
        break;

      case state::query:
        // Every transition into this state sets url.query to an empty string first, so the
        // dereference always has a value.
        if (url.query->empty()) url.query->reserve(static_cast<std::size_t>(n - p));
        if (c == '#') {
          url.fragment = std::string();
          st = state::fragment;
        } else if (c != eof) {
          std::ptrdiff_t end = run_end(p, [](unsigned char b) { return b == '#'; });
          // Special schemes encode with special_query_set, all others with query_set.
          percent_encode(*url.query, text(p, end), url.special() ? special_query_set : query_set);
          p = end - 1;
        }
        break;

      case state::fragment:
        if (url.fragment->empty()) url.fragment->reserve(static_cast<std::size_t>(n - p));
        if (c != eof) {
          // The rest of the input goes into the fragment in one call; p = n - 1 leaves only the
          // final eof pass, which does nothing.
          percent_encode(*url.fragment, text(p, n), fragment_set);
          p = n - 1;
        }
        break;
    }
    // Stops after the pass that saw eof, unless that pass rewound p below n.
    if (p >= n) break;
  }
  return url;
}

}  // namespace norvel::url::detail

namespace norvel::url {

tl::expected<url, parse_error> parse(std::string_view input, const url* base) {
  detail::record base_storage;
  const detail::record* base_record = nullptr;
  // A default-constructed url (empty serialization) is no URL at all: treat it as no base.
  if (base != nullptr && !base->href().empty()) base_record = detail::record_of_base(*base, base_storage);
  auto parsed = detail::parse_record(input, base_record);
  if (!parsed) return tl::unexpected(parsed.error());
  // Only a successfully parsed record reaches build; a parse error is returned as it stands.
  return detail::build(std::move(*parsed));
}

}  // namespace norvel::url
