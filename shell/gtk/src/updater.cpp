/*
 * Adapts the update library to the shell's update client. A component parses the updater settings
 * once at setup; afterwards each check, download, verify and install turns the shell's update
 * description into the library's record with those settings, calls the library and maps its errors
 * onto shell errors. A second client, for shells without a registered updater, fails every
 * operation. Only the two factories at the end are visible outside this file.
 */
#include "updater.hpp"

#include <optional>
#include <string>
#include <utility>

#include "norvel/update/client.hpp"

namespace norvel::shell::gtk::detail {

namespace {

// Install errors become errc::io and every other library error errc::platform; the message keeps
// the library's code text, as "<code>: <message>".
tl::unexpected<error> from_update_error(const update::error& e) {
  const auto code = e.code == update::errc::install ? errc::io : errc::platform;
  return tl::unexpected(error{code, std::string(update::to_string(e.code)) + ": " + e.message});
}

class library_updater final : public update_component {
 public:
  std::string_view name() const override { return "updater"; }

  // The settings are read here, once; settings that cannot be used fail every check (as a
  // checker that cannot be prepared), never the start.
  result<void> setup(app& a) override {
    auto parsed = update::parse_settings(a.ctx().config.updater, a.ctx().config.update_ca_file);
    // A failed parse replaces the default "not set up" error with the parse error, and setup still
    // succeeds.
    if (parsed) settings_ = std::move(*parsed);
    else settings_ = tl::unexpected(parsed.error());
    current_version_ = a.ctx().package.version;
    return {};
  }

  result<std::optional<update_description>> check(std::stop_token stop, update_clock::time_point deadline) override {
    if (!settings_) return from_update_error(settings_.error());
    auto answer = update::check(*settings_, current_version_, std::move(stop), deadline);
    if (!answer) return from_update_error(answer.error());
    // An answer that holds no update is a successful check with an empty optional.
    if (!*answer) return std::optional<update_description>{};
    auto& u = **answer;
    return update_description{std::move(u.current_version), std::move(u.version), std::move(u.download_url),
                              std::move(u.signature), std::move(u.raw_json)};
  }

  result<update_package> download(const update_description& d, const update_progress& progress,
                                  std::stop_token stop, update_clock::time_point deadline) override {
    auto info = info_for(d);
    if (!info) return from_update_error(info.error());
    auto fetched = update::download(*info, progress, std::move(stop), deadline);
    if (!fetched) return from_update_error(fetched.error());
    // The package moves into a shared const holder; its size is read into a local first, since the
    // pointer is moved in the same call that takes the size.
    auto held = std::make_shared<const update::package>(std::move(*fetched));
    const auto bytes = held->bytes();
    return update_package(std::move(held), bytes);
  }

  result<void> verify(const update_description& d, std::span<const std::uint8_t> bytes) override {
    auto info = info_for(d);
    if (!info) return from_update_error(info.error());
    if (auto ok = update::verify(*info, bytes); !ok) return from_update_error(ok.error());
    return {};
  }

  result<void> install(const update_description& d, std::span<const std::uint8_t> bytes) override {
    auto info = info_for(d);
    if (!info) return from_update_error(info.error());
    // Returns only on an error: once the installer has started the process ends.
    return from_update_error(update::install(*info, bytes));
  }

 private:
  // The library's record of an update: the description with this client's settings.
  tl::expected<update::update_info, update::error> info_for(const update_description& d) const {
    // Without usable settings every operation fails here with the stored error, before the
    // description is read.
    if (!settings_) return tl::unexpected(settings_.error());
    update::update_info info;
    info.current_version = d.current_version;
    // The target comes from this build's platform, not from the description.
    info.target = update::build_platform().target;
    info.version = d.version;
    info.download_url = d.download_url;
    info.signature = d.signature;
    info.raw_json = d.raw_json;
    info.settings = *settings_;
    return info;
  }

  // Any call before setup fails with this invalid-settings error.
  tl::expected<update::settings, update::error> settings_ =
      tl::unexpected(update::error{update::errc::invalid_settings, "the update client is not set up"});
  semver::version current_version_;
};

// Every operation returns the same not_supported error, built by none().
class unregistered_updater final : public update_client {
 public:
  result<std::optional<update_description>> check(std::stop_token, update_clock::time_point) override {
    return none();
  }
  result<update_package> download(const update_description&, const update_progress&, std::stop_token,
                                  update_clock::time_point) override {
    return none();
  }
  result<void> verify(const update_description&, std::span<const std::uint8_t>) override { return none(); }
  result<void> install(const update_description&, std::span<const std::uint8_t>) override { return none(); }

 private:
  static tl::unexpected<error> none() {
    return tl::unexpected(error{errc::not_supported, "no update client is registered"});
  }
};

}  // namespace

std::shared_ptr<update_component> make_update_component() { return std::make_shared<library_updater>(); }

std::unique_ptr<update_client> make_unregistered_updater() { return std::make_unique<unregistered_updater>(); }

}  // namespace norvel::shell::gtk::detail
