/*
 * Provides the test helpers: URL parsing that throws on bad input, sample update data, a shell
 * context, and a harness that runs the application on the fake shell inside a temporary folder. A
 * global environment fixes the pages origin once per process, before any test runs. The harness
 * setup helpers drive run_setup and then the fake windows. They throw instead of returning errors,
 * so a broken start fails the test at once.
 */
#include "fixture.hpp"

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "norvel/app/addresses.hpp"

namespace norvel::test {

namespace {
// Fixes the pages origin of the process to the fake shell's before any test runs.
class pages_origin_environment : public ::testing::Environment {
 public:
  // The origin comes from default fake options, which is the same pages_url each harness keeps,
  // since it sets only args and folders. The result is discarded.
  void SetUp() override { (void)init_pages_url(u(shell::fake::options{}.pages_url)); }
};
[[maybe_unused]] auto* const pages_origin_env = ::testing::AddGlobalTestEnvironment(new pages_origin_environment);
}  // namespace

url::url u(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) throw std::runtime_error("test URL does not parse: " + std::string(text));
  return *parsed;
}

shell::update_description offered(std::string version) {
  shell::update_description d;
  d.current_version = "0.2.0";
  // The package address embeds the version, so "1.0.0" gives a download ending in
  // "norvel-1.0.0.run".
  d.download_url = u("https://updates.example.test/norvel-" + version + ".run");
  d.signature = "c2lnbmF0dXJl";
  d.raw_json = {{"version", version}};
  // version is moved only after its last uses in the address and the JSON above.
  d.version = std::move(version);
  return d;
}

PendingUpdate pending(std::string version, std::vector<std::uint8_t> bytes) {
  return PendingUpdate{offered(std::move(version)), shell::update_package(std::move(bytes))};
}

std::vector<std::uint8_t> bytes_of(const std::optional<PendingUpdate>& p) {
  if (!p) return {};
  const auto b = p->bytes.bytes();
  return {b.begin(), b.end()};
}

shell::context test_context() {
  shell::context ctx;
  ctx.config = config::make_configuration();
  auto package = config::make_package_info();
  if (!package) throw std::runtime_error("package information");
  ctx.package = *package;
  ctx.acl = config::make_acl_table();
  return ctx;
}

harness::harness(std::vector<std::string> args, bool with_config_dir, shell::context ctx) {
  shell::fake::options o;
  o.args = args;
  // Without a config folder the fake app gets none; the last-path tests use this to check that
  // nothing is written.
  if (with_config_dir) o.config_dir = config_dir();
  o.documents_dir = dir.path() / "Documents";
  app_ = std::make_unique<shell::fake::app>(make_builder(std::move(args)), std::move(ctx), std::move(o));
}

// Releasing the app first means it no longer works in the temporary folder when dir removes it.
harness::~harness() { app_.reset(); }

std::shared_ptr<shell::fake::window> harness::setup() {
  auto r = app_->run_setup();
  if (!r) throw std::runtime_error("setup failed: " + r.error().message);
  return app_->fake_window("main");
}

std::shared_ptr<shell::fake::window> harness::setup_and_open_main() {
  auto r = app_->run_setup();
  if (!r) throw std::runtime_error("setup failed: " + r.error().message);
  auto splash = app_->fake_window("splash");
  if (!splash) throw std::runtime_error("no splash window");
  // The main window opens only after the splash page reports a finished load on the pages origin.
  splash->fire_page_load(shell::page_load_event::kind::finished, u("http://127.0.0.1:41234/splash.html"));
  if (!app_->pump_until([&] { return app_->fake_window("main") != nullptr; }))
    throw std::runtime_error("the main window did not open");
  return app_->fake_window("main");
}

std::shared_ptr<shell::fake::window> harness::open_popup(shell::fake::window& opener, std::string_view address) {
  auto r = opener.request_new_window(u(address));
  // A denial, or a window answer without a created window, both give null.
  if (r.answer != shell::new_window_response::kind::window || !r.created) return nullptr;
  return app_->fake_window(r.created->label());
}

}  // namespace norvel::test
