// Internals of the folder lookup, visible to its tests. Pure functions of the environment; any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace norvel::shell::gtk::services::detail {

// $XDG_CONFIG_HOME, else $HOME/.config (absolute values only); nullopt when neither is usable.
std::optional<std::filesystem::path> user_config_home();

// One line of user-dirs.dirs: `KEY="$HOME/sub"` or `KEY="/abs"`; nullopt when it is not `key`
// or malformed.
std::optional<std::filesystem::path> parse_user_dirs_entry(std::string_view line, std::string_view key,
                                                           const std::filesystem::path& home);

}  // namespace norvel::shell::gtk::services::detail
