// The user's configuration and documents folders, resolved from the environment at each call.
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "norvel/shell/gtk/detail/folders.hpp"
#include "norvel/shell/gtk/services.hpp"

namespace norvel::shell::gtk::services {
namespace detail {
namespace {

// Gives the variable as a path only when it is set, non-empty and absolute; an unset, empty or
// relative value gives nullopt, so callers fall back to the next source.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // relative values are invalid and ignored
  return p;
}

}  // namespace

// XDG_CONFIG_HOME wins when it is absolute; else HOME is used, e.g. HOME=/home/u with
// XDG_CONFIG_HOME unset gives /home/u/.config.
std::optional<std::filesystem::path> user_config_home() {
  if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return xdg;
  if (auto home = absolute_env("HOME")) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> parse_user_dirs_entry(std::string_view line, std::string_view key,
                                                           const std::filesystem::path& home) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  line = trim(line);
  // The key must start the trimmed line; a longer key such as XDG_DOCUMENTS_DIRX is refused below
  // because "X" is then found where '=' must be.
  if (line.substr(0, key.size()) != key) return std::nullopt;
  line = trim(line.substr(key.size()));
  if (line.empty() || line.front() != '=') return std::nullopt;
  line = trim(line.substr(1));
  if (line.size() < 2 || line.front() != '"' || line.back() != '"') return std::nullopt;
  line = line.substr(1, line.size() - 2);
  // The value is "$HOME/..." or an absolute path; backslash escapes a character.
  std::filesystem::path base;
  // With home /home/u, "$HOME/My Docs" becomes /home/u/My Docs and "$HOME" alone becomes /home/u;
  // "$HOMEX/..." is refused.
  if (line.substr(0, 5) == "$HOME") {
    line.remove_prefix(5);
    if (!line.empty() && line.front() != '/') return std::nullopt;
    base = home;
  } else if (line.empty() || line.front() != '/') {
    return std::nullopt;
  }
  std::string rest;
  // A backslash is dropped and the character after it kept as is; a lone backslash at the end is
  // kept.
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    rest.push_back(line[i]);
  }
  if (base.empty()) return std::filesystem::path(rest).lexically_normal();
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  auto out = rest.empty() ? base : base / rest;
  return out.lexically_normal();
}

}  // namespace detail

std::optional<std::filesystem::path> config_dir(const std::string& identifier) {
  // The identifier must be one plain path component: empty, ".", ".." and any '/' or NUL are
  // refused.
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return std::nullopt;
  auto base = detail::user_config_home();
  if (!base) return std::nullopt;
  return *base / identifier;
}

std::optional<std::filesystem::path> documents_dir() {
  const char* home_env = std::getenv("HOME");
  std::optional<std::filesystem::path> home;
  if (home_env && *home_env && std::filesystem::path(home_env).is_absolute()) home = std::filesystem::path(home_env);
  if (auto config = detail::user_config_home()) {
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    std::optional<std::filesystem::path> found;
    // Each valid entry replaces the one before, so the last XDG_DOCUMENTS_DIR line of the file
    // wins.
    while (in && std::getline(in, line)) {
      if (line.empty() || line.front() == '#') continue;
      // A "$HOME" value cannot be resolved without a usable HOME, so such lines are skipped rather
      // than parsed against an empty base.
      if (line.find("$HOME") != std::string::npos && !home) continue;
      if (auto p = detail::parse_user_dirs_entry(line, "XDG_DOCUMENTS_DIR", home.value_or(""))) found = p;
    }
    // A missing file or no valid entry falls through to $HOME/Documents.
    if (found) return found;
  }
  if (home) return *home / "Documents";
  return std::nullopt;
}

}  // namespace norvel::shell::gtk::services
