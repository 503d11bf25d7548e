// Platform keys, endpoint substitution and the update manifest reader.
#include "norvel/update/manifest.hpp"

namespace norvel::update {
namespace {

// Every manifest problem is reported under errc::manifest with its message.
tl::unexpected<error> manifest_error(std::string message) {
  return tl::unexpected(error{errc::manifest, std::move(message)});
}

// Control bytes, DEL, "+" and bytes from 0x80 up become %XX with uppercase hex, and every other
// byte passes unchanged. For example, "1.0+b" becomes "1.0%2Bb".
std::string percent_encode_version(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '+' || c >= 0x80) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains from is not
  // replaced again. For example, replacing "a" with "aa" in "a" gives "aa" and stops.
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// An optional string: absent or null gives nullopt; another type is an error.
tl::expected<std::optional<std::string>, error> optional_string(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // A JSON null counts the same as an absent key.
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return manifest_error(std::string("\"") + key + "\" is not a string");
  return std::optional<std::string>{it->get<std::string>()};
}

// A download address: an absolute URL that the download can fetch, so https only (the download
// refuses every other scheme, redirects included).
tl::expected<url::url, error> download_url(const std::string& text, const std::string& where) {
  // The text must parse as an absolute URL, and the parser's error text is included in the
  // message.
  auto parsed = url::parse(text);
  if (!parsed) return manifest_error(where + " is not an absolute URL: " + std::string(url::to_string(parsed.error())));
  if (parsed->scheme() != "https") return manifest_error(where + " is not an https address");
  return *parsed;
}

// An entry must be an object with string "url" and "signature" fields, the url must pass
// download_url, and other fields are ignored.
tl::expected<platform_entry, error> read_entry(const std::string& key, const nlohmann::json& value) {
  if (!value.is_object()) return manifest_error("platform \"" + key + "\" is not an object");
  auto u = value.find("url");
  auto sig = value.find("signature");
  if (u == value.end() || !u->is_string()) return manifest_error("platform \"" + key + "\" has no string \"url\"");
  if (sig == value.end() || !sig->is_string()) {
    return manifest_error("platform \"" + key + "\" has no string \"signature\"");
  }
  auto parsed = download_url(u->get<std::string>(), "the url of platform \"" + key + "\"");
  if (!parsed) return tl::unexpected(parsed.error());
  return platform_entry{std::move(*parsed), sig->get<std::string>()};
}

}  // namespace

std::string_view to_string(errc code) noexcept {
  // Every errc listed has its own text, and any other value falls through to "unknown error".
  switch (code) {
    case errc::invalid_settings: return "invalid settings";
    case errc::invalid_endpoint: return "invalid endpoint";
    case errc::transport: return "transport error";
    case errc::http_status: return "unexpected HTTP status";
    case errc::too_large: return "response too large";
    case errc::truncated: return "response truncated";
    case errc::stalled: return "response stalled";
    case errc::json: return "invalid JSON";
    case errc::manifest: return "invalid update manifest";
    case errc::no_release: return "no release found";
    case errc::no_platform: return "no release for this platform";
    case errc::signature: return "signature check failed";
    case errc::install: return "install failed";
    case errc::cancelled: return "cancelled";
    case errc::timed_out: return "timed out";
  }
  return "unknown error";
}

const platform& build_platform() {
  // The platform is built once on first use. The target is always "linux", the arch comes from the
  // compiler's architecture macro, and the build fails for any other architecture.
  static const platform p{
      "linux",
#if defined(__x86_64__)
      "x86_64",
#elif defined(__aarch64__)
      "aarch64",
#elif defined(__i386__)
      "x86",
#elif defined(__arm__)
      "arm",
#else
#error "unsupported architecture"
#endif
      NORVEL_INSTALLER_KIND,
  };
  return p;
}

// The most specific key comes first. For example, linux, x86_64 and kind "deb" give
// "linux-x86_64-deb" and then "linux-x86_64". An empty kind gives only the base key.
std::vector<std::string> platform_keys(const platform& p) {
  std::vector<std::string> keys;
  std::string base = p.target + "-" + p.arch;
  if (!p.installer_kind.empty()) keys.push_back(base + "-" + p.installer_kind);
  keys.push_back(std::move(base));
  return keys;
}

tl::expected<url::url, error> substitute_endpoint(const url::url& endpoint, std::string_view current_version,
                                                  const platform& p) {
  std::string text = endpoint.href();
  // Only the version is percent-encoded, while target, arch and bundle type are inserted as they
  // are.
  const std::string version = percent_encode_version(current_version);
  const std::string bundle = p.installer_kind.empty() ? "unknown" : p.installer_kind;
  // Both the percent-encoded braces %7B%7B ... %7D%7D and literal {{ ... }} placeholders are
  // replaced in the serialized address.
  for (auto [open, close] : {std::pair{"%7B%7B", "%7D%7D"}, std::pair{"{{", "}}"}}) {
    replace_all(text, std::string(open) + "current_version" + close, version);
    replace_all(text, std::string(open) + "target" + close, p.target);
    replace_all(text, std::string(open) + "arch" + close, p.arch);
    replace_all(text, std::string(open) + "bundle_type" + close, bundle);
  }
  // The substituted text is parsed again, since the inserted values can turn it into something
  // that is not a URL.
  auto parsed = url::parse(text);
  if (!parsed) {
    return tl::unexpected(error{errc::invalid_endpoint, "the endpoint does not parse after substitution: " + text});
  }
  return *parsed;
}

// Keys are tried in order. With a platforms map, the first matching key wins, and the top-level
// url is then never used. Without one, the top-level url and signature answer the first key,
// whatever it is. Empty keys give nothing.
std::optional<platform_entry> manifest::entry_for(const std::vector<std::string>& keys) const {
  for (const auto& key : keys) {
    if (platforms) {
      if (auto it = platforms->find(key); it != platforms->end()) return it->second;
    } else if (url && signature) {
      return platform_entry{*url, *signature};
    }
  }
  return std::nullopt;
}

tl::expected<nlohmann::json, error> parse_json_body(std::string_view body, std::size_t max_depth) {
  // Bound the nesting before parsing: copying or printing a JSON value recurses per level.
  std::size_t depth = 0;
  // escaped tracks a backslash, so an escaped quote does not end the string.
  bool in_string = false, escaped = false;
  for (char c : body) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Brackets inside strings are not counted. With max_depth 2, "[[[" fails at the third
      // bracket. A closing bracket at depth 0 is skipped and left for the parser to reject.
      if (++depth > max_depth) return tl::unexpected(error{errc::json, "JSON nested too deeply"});
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  // With exceptions off, a failed parse yields a discarded value instead of throwing.
  auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return tl::unexpected(error{errc::json, "the body is not one JSON value"});
  return value;
}

tl::expected<manifest, error> read_manifest(const nlohmann::json& value) {
  if (!value.is_object()) return manifest_error("the manifest is not a JSON object");
  manifest m;

  auto version = optional_string(value, "version");
  if (!version) return tl::unexpected(version.error());
  auto name = optional_string(value, "name");
  if (!name) return tl::unexpected(name.error());
  // Exactly one of "version" and "name" must be present, and whichever is present becomes the
  // version text.
  if (*version && *name) return manifest_error("both \"name\" and \"version\" are present");
  if (!*version && !*name) return manifest_error("\"version\" is missing");
  const std::string& version_text = *version ? **version : **name;
  auto parsed_version = semver::parse_lenient_v(version_text);
  // The version parser's own error text is appended to the message.
  if (!parsed_version) return manifest_error("bad version \"" + version_text + "\": " + parsed_version.error());
  m.version = std::move(*parsed_version);

  auto notes = optional_string(value, "notes");
  if (!notes) return tl::unexpected(notes.error());
  m.notes = std::move(*notes);

  auto pub_date = optional_string(value, "pub_date");
  if (!pub_date) return tl::unexpected(pub_date.error());
  // pub_date may be absent, but when it is present it must parse as a date and time.
  if (*pub_date) {
    auto dt = parse_date_time(**pub_date);
    if (!dt) return manifest_error("bad \"pub_date\": " + dt.error());
    m.pub_date = *dt;
  }

  // A null "platforms" is the same as none, and any invalid entry fails the whole manifest.
  if (auto it = value.find("platforms"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return manifest_error("\"platforms\" is not an object");
    std::map<std::string, platform_entry> entries;
    for (const auto& [key, entry] : it->items()) {
      auto read = read_entry(key, entry);
      if (!read) return tl::unexpected(read.error());
      entries.emplace(key, std::move(*read));
    }
    m.platforms = std::move(entries);
  }

  auto top_url = optional_string(value, "url");
  if (!top_url) return tl::unexpected(top_url.error());
  // A top-level url is optional when platforms are given, but it is still validated when present.
  if (*top_url) {
    auto parsed = download_url(**top_url, "\"url\"");
    if (!parsed) return tl::unexpected(parsed.error());
    m.url = std::move(*parsed);
  }
  auto top_signature = optional_string(value, "signature");
  if (!top_signature) return tl::unexpected(top_signature.error());
  m.signature = std::move(*top_signature);

  // Without platforms, both top-level fields are required, so entry_for always has a url and
  // signature to return.
  if (!m.platforms) {
    if (!m.url) return manifest_error("\"url\" is missing and there is no \"platforms\"");
    if (!m.signature) return manifest_error("\"signature\" is missing and there is no \"platforms\"");
  }
  return m;
}

}  // namespace norvel::update
