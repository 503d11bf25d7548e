// The pages embedded in the executable (offline page, splash page, icon picture) and their lookup
// by request path on the local pages origin. Read-only; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "norvel/shell/context.hpp"

namespace norvel::pages {

// The embedded asset table: keys "/offline.html", "/splash.html", "/icon.png" in this order;
// get() answers the decompressed file with its content type. One shared instance.
std::shared_ptr<const shell::asset_table> embedded_assets();

// The table key that a request path names: the path without its query or fragment.
std::string_view path_key(std::string_view path_with_query) noexcept;

// The file that a request path names in `table` ("/offline.html?to=..." gives the offline page);
// nullopt for every other path.
std::optional<shell::asset> lookup_path(const shell::asset_table& table, std::string_view path_with_query);

// The same, in the embedded table.
std::optional<shell::asset> lookup_path(std::string_view path_with_query);

}  // namespace norvel::pages
