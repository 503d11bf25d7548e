// Fuzz target: arbitrary bytes as an update manifest body. Whatever reads as a manifest must keep
// its promises: a version that prints and parses back to itself, absolute download addresses that
// re-parse to themselves, an entry for this platform exactly when the keys find one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../check.hpp"
#include "norvel/semver/semver.hpp"
#include "norvel/update/manifest.hpp"

namespace {

using norvel::fuzz::check;
namespace update = norvel::update;

void check_address(const norvel::url::url& u) {
  auto again = norvel::url::parse(u.href());
  check(again.has_value() && again->href() == u.href(), "a download address re-parses to itself");
}

void check_manifest(const update::manifest& m) {
  auto version = norvel::semver::parse(m.version.to_string());
  check(version.has_value() && *version == m.version, "the version prints and parses back to itself");
  check(m.platforms || (m.url && m.signature), "without platforms, the top-level url and signature are set");
  if (m.platforms)
    for (const auto& [key, entry] : *m.platforms) check_address(entry.url);
  if (m.url) check_address(*m.url);

  for (const auto& p : {update::build_platform(), update::platform{"linux", "x86_64", "deb"}}) {
    const auto keys = update::platform_keys(p);
    auto entry = m.entry_for(keys);
    bool listed = false;
    for (const auto& key : keys) listed = listed || (m.platforms && m.platforms->count(key) > 0);
    check(entry.has_value() == (m.platforms ? listed : true), "an entry exactly for the listed keys");
    if (entry) check_address(entry->url);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto json = update::parse_json_body(body);
  if (!json) return 0;
  (void)json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto m = update::read_manifest(*json);
  if (m) check_manifest(*m);
  return 0;
}
