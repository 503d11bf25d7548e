// The fixed configuration values and package information of the application.

#include <string>

#include "norvel/config/build_settings.hpp"
#include "norvel/config/context.hpp"
#include "norvel/semver/semver.hpp"

namespace norvel::config {

// Leaving `authors` empty and filling `crate_name` only matters to whatever reads
// `shell::configuration` and `shell::package_info`. Neither function reads the disk or the
// environment.
shell::configuration make_configuration() {
  shell::configuration c;
  c.product_name = "Norvel";
  c.main_binary_name = "Norvel";
  c.identifier = "app.norvel.desktop";
  c.frontend_dist = "pages/";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.ico"};

  // The update client's only settings, keys in this order.
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  // `ordered_json` keeps insertion order, so the update settings serialise as endpoints, pubkey,
  // windows. The endpoints array always holds exactly the one fixed endpoint.
  updater["endpoints"] = nlohmann::ordered_json::array({std::string(detail::update_endpoint)});
  updater["pubkey"] = std::string(detail::update_pubkey);
  updater["windows"] = nlohmann::ordered_json{{"installMode", "quiet"}};
  c.updater = std::move(updater);
  c.update_ca_file = std::string(detail::update_ca_file);
  // When the build-time limit is zero or negative, this branch is not compiled and
  // `startup_update_limit` keeps the value `shell::configuration` gives it.
  if constexpr (detail::startup_update_limit_seconds > 0) {
    c.startup_update_limit = std::chrono::seconds(detail::startup_update_limit_seconds);
  }
  return c;
}

shell::result<shell::package_info> make_package_info() {
  auto version = semver::parse(detail::package_version);
  // This is the only failure here. The parser's message follows "package version: ", and
  // `build_app_context` passes the error on unchanged.
  if (!version) return shell::fail(shell::errc::invalid_argument, "package version: " + version.error());
  shell::package_info p;
  p.name = "Norvel";
  p.version = std::move(*version);
  p.authors = "";
  p.description = "Norvel desktop app";
  p.crate_name = "norvel";
  return p;
}

}  // namespace norvel::config
