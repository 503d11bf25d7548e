// Test support: the in-memory shell with a window-state store that keeps the window "main", a
// private configuration folder, and file helpers. Main thread of the test.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "norvel/shell/fake.hpp"
#include "norvel/shell/window_state.hpp"

namespace norvel::test {

inline constexpr const char* state_file_name = ".window-state.json";

struct shell_options {
  std::vector<shell::monitor> monitors{shell::monitor{{0, 0}, {1920, 1080}, 1.0}};
  shell::position placement{300, 200};
  std::optional<std::filesystem::path> config_dir{};  // replaces the folder given to make_shell
  bool config_unresolvable = false;
  bool with_store = true;
};

// The fake shell built the way the application builds the real one: the store keeps size,
// position and maximized state of the window "main" in ".window-state.json".
std::unique_ptr<shell::fake::app> make_shell(const std::filesystem::path& config_dir, const shell_options& o = {});

// Builds a window as the application would: 1400 x 900, at no particular place.
std::shared_ptr<shell::fake::window> open_window(shell::fake::app& app, const std::string& label, bool visible = true);

std::optional<std::string> read_text(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, const std::string& text);

}  // namespace norvel::test
