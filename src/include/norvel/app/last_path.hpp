// The remembered dashboard page in last-path.txt, and the files of the configuration folder.
// save_last_path and load_last_path run on the main thread (save_last_path may wait for it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "norvel/shell/app.hpp"

namespace norvel {

// The path of `name` in the application's configuration folder; nullopt when it cannot be
// resolved. Creates nothing.
[[nodiscard]] std::optional<std::filesystem::path> config_file_path(shell::app& app, std::string_view name);

// What a close on `page` writes: nullopt for nothing (another origin, or a text that the next
// start would not reopen as this same page), "" for an excluded page, else the path and, when
// there is one, "?" and the query.
[[nodiscard]] std::optional<std::string> last_path_content(const url::url& page, const url::url& dashboard);
// The start address for a file content (nullopt: none, use the dashboard address).
[[nodiscard]] std::optional<url::url> start_address_from(std::string_view content, const url::url& dashboard);

// Remembers the page of the main window; every failure is silent.
void save_last_path(shell::app& app, shell::window& main);
// The start address of the main window: the remembered page, or DASHBOARD_URL. Only a regular
// file of at most 64 KiB is read. Removes the temporary files of saves an earlier run cut short.
[[nodiscard]] url::url load_last_path(shell::app& app);

}  // namespace norvel
