// The application context: the one value the shell is built from (configuration, embedded
// assets, default window icon, package information, access-control table). Built once on its
// own thread, then owned by the shell and only read, from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvel/semver/semver.hpp"
#include "norvel/shell/acl.hpp"
#include "norvel/shell/geometry.hpp"

namespace norvel::shell {

// One embedded file, decompressed.
struct asset {
  std::string content_type;  // "text/html; charset=utf-8", "image/png"
  std::string bytes;
};

// The table of embedded files, keyed by their path on the local pages origin ("/splash.html").
class asset_table {
 public:
  virtual ~asset_table() = default;
  // The decompressed file for an exact key, or nullopt.
  [[nodiscard]] virtual std::optional<asset> get(std::string_view key) const = 0;
  // The keys in table order.
  virtual std::vector<std::string> keys() const = 0;
};

struct configuration {
  std::string product_name;
  std::string main_binary_name;
  std::string identifier;
  std::string frontend_dist;              // "pages/"
  std::vector<std::string> bundle_icons;  // in order
  nlohmann::ordered_json updater;         // {"endpoints": [...], "pubkey": "...", "windows": {"installMode": "quiet"}}
  std::string update_ca_file;             // test builds only: a CA bundle replacing the system store
  // Test builds only: replaces the application's time limit over the splash page and the update
  // check at start, so that a loaded test machine does not decide the outcome.
  std::optional<std::chrono::seconds> startup_update_limit;
};

struct package_info {
  std::string name;
  semver::version version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

struct context {
  configuration config;
  std::shared_ptr<const asset_table> assets;
  std::optional<image> default_window_icon;
  // The default window icon in the further sizes a desktop shows it in (square, smallest first);
  // the shell gives a window these with the default one, and the desktop picks the size it needs.
  // Empty when there is no default icon.
  std::vector<image> default_window_icon_sizes;
  package_info package;
  acl::table acl;
};

}  // namespace norvel::shell
