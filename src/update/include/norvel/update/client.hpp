// The update client: settings, the check for a newer release, the download of its package, the
// signature check and the install. check/download block their calling thread (a worker, never the
// main thread) and can be abandoned through a stop token or a deadline; the rest runs on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "norvel/semver/semver.hpp"
#include "norvel/update/error.hpp"
#include "norvel/update/manifest.hpp"
#include "norvel/update/package.hpp"
#include "norvel/update/rfc3339.hpp"
#include "norvel/url/url.hpp"

namespace norvel::update {

// The product token of the User-Agent header: "<user_agent_name>/<current version>".
inline constexpr std::string_view user_agent_name = "norvel-updater";

struct settings {
  std::vector<url::url> endpoints;  // https manifest addresses, tried in order
  std::string pubkey;               // Base64 of the minisign public-key file
  std::string install_mode = "quiet";
  std::string ca_file;              // test builds only: CA bundle replacing the system store
  std::uint64_t max_manifest_bytes = 4u << 20;
  std::uint64_t max_package_bytes = std::uint64_t{2} << 30;
  std::chrono::seconds stall_limit{60};  // a response without any byte for this long fails
};

// Reads the configuration's updater object ({"endpoints":[...],"pubkey":"...",
// "windows":{"installMode":"quiet"}}); `ca_file` defaults to the build's NORVEL_UPDATE_CA_FILE.
// Refuses endpoints that are not https addresses.
[[nodiscard]] tl::expected<settings, error> parse_settings(const nlohmann::json& updater);
[[nodiscard]] tl::expected<settings, error> parse_settings(const nlohmann::json& updater,
                                                           std::string ca_file);

// What the check yields when a newer release exists.
struct update_info {
  std::string current_version;       // "0.2.0"
  std::string target;                // "linux"
  std::string version;               // offered version, normal form (no leading "v")
  std::optional<date_time> pub_date;
  std::optional<std::string> notes;
  url::url download_url;
  std::string signature;             // Base64 minisign signature
  nlohmann::json raw_json;           // the manifest as received
  update::settings settings;         // reused by the download and the install
};

using clock = std::chrono::steady_clock;
inline constexpr clock::time_point no_deadline = clock::time_point::max();

// Asks each endpoint in turn. Yields an update, no update (nullopt: status 204, or a version that
// is not newer than `current_version`), or an error. A stop request or the deadline ends the
// wait within a fraction of a second with errc::cancelled / errc::timed_out.
[[nodiscard]] tl::expected<std::optional<update_info>, error> check(const settings& s,
                                                                    const semver::version& current_version,
                                                                    std::stop_token stop,
                                                                    clock::time_point deadline = no_deadline);

// Called once per received chunk, before the chunk is kept: its length and the declared length
// (Content-Length when it is a plain unsigned decimal that fits 64 bits, an optional leading "+").
using progress_callback = std::function<void(std::uint64_t chunk_len, std::optional<std::uint64_t> declared)>;

// GET of the package (a 2xx status required), collected whole in one sealed memory file and
// verified against the update's signature at the end. Abandoned like check().
[[nodiscard]] tl::expected<package, error> download(const update_info& u, const progress_callback& progress,
                                                    std::stop_token stop, clock::time_point deadline = no_deadline);

// The signature check of a package with the configured public key.
[[nodiscard]] tl::expected<void, error> verify(const update_info& u, std::span<const std::uint8_t> bytes);

struct launched {
  int pid = 0;
  std::string path;  // the private temporary file that runs as the installer
};

// Writes the package to a new private temporary file (mode 0700, created exclusively under a
// random name in $TMPDIR or /tmp) and starts it detached, in its own session, with the install
// mode's argument ("--quiet" for "quiet", "--passive" for "passive", none for "basicUi"). The file
// stays for the installer, which may remove itself. Does not verify: callers verify first (install
// does).
[[nodiscard]] tl::expected<launched, error> launch_installer(const update_info& u,
                                                             std::span<const std::uint8_t> bytes);

// verify + launch_installer, then the process ends with exit code 0. Returns only on an error;
// nothing is ever started from a package whose signature fails.
[[nodiscard]] error install(const update_info& u, std::span<const std::uint8_t> bytes);

}  // namespace norvel::update
