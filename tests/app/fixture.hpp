// Test fixture: the application on the in-memory shell, with a private configuration folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "norvel/app/entry.hpp"
#include "norvel/config/context.hpp"
#include "norvel/shell/fake.hpp"

namespace norvel::test {

// Parses a URL that must parse.
url::url u(std::string_view text);

// A cookie with a name and a value.
inline shell::cookie ck(std::string name, std::string value) {
  shell::cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  return c;
}

// An update as the update client describes it, offering `version`.
shell::update_description offered(std::string version);
// A pending update of that version with those package bytes.
PendingUpdate pending(std::string version, std::vector<std::uint8_t> bytes);
// The package bytes of a pending update (empty when none is pending).
std::vector<std::uint8_t> bytes_of(const std::optional<PendingUpdate>& p);

// The context the real shell is built from, without assets.
shell::context test_context();

struct harness {
  explicit harness(std::vector<std::string> args = {"Norvel"}, bool with_config_dir = true,
                   shell::context ctx = test_context());
  ~harness();

  shell::fake::app& app() { return *app_; }
  std::filesystem::path config_dir() const { return dir.path() / "config"; }
  // Runs the setup hook; returns the main window (null at a splash start).
  std::shared_ptr<shell::fake::window> setup();
  // A splash start run to its end: the splash page loads, the main window opens.
  std::shared_ptr<shell::fake::window> setup_and_open_main();
  // Asks the new-window hook of `opener` for a popup on `address`: the popup's window, or null
  // when the hook opened none.
  std::shared_ptr<shell::fake::window> open_popup(shell::fake::window& opener, std::string_view address);

  temp_dir dir{"app-test"};
  std::unique_ptr<shell::fake::app> app_;
};

}  // namespace norvel::test
