// The application context: the fixed configuration, package information and access-control table,
// the default window icon, and the builder that assembles them. Pure values; any thread may call
// the functions (run_context_builder starts and joins a thread of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "norvel/shell/acl.hpp"
#include "norvel/shell/context.hpp"
#include "norvel/shell/geometry.hpp"
#include "norvel/shell/result.hpp"

namespace norvel::config {

// The system's standard icon size as the caller learnt it; a value below 1 means 32.
struct icon_size {
  int width = 32;
  int height = 32;
};

// The stack size of the thread that builds the context.
inline constexpr std::size_t context_thread_stack_size = 8u * 1024u * 1024u;

// The asset key of the embedded application icon.
inline constexpr const char* app_icon_key = "/icon.png";

// The configuration values (product, identifier, frontend folder, bundle icons, update client).
[[nodiscard]] shell::configuration make_configuration();

// The package information; fails only when the fixed version text does not parse.
[[nodiscard]] shell::result<shell::package_info> make_package_info();

// The access-control table: the application manifest and no grants (the setup hook adds the
// capabilities that make them).
[[nodiscard]] shell::acl::table make_acl_table();

// The square sizes a desktop shows an application's icon in (those of the hicolor icon theme),
// smallest first: the window icons and the installed icons come in these.
inline constexpr std::uint32_t window_icon_sides[] = {16, 24, 32, 48, 64, 128, 256};

// The default window icon: the embedded application icon, decoded and scaled to `size` (each
// value below 1 taken as 32). Nullopt when there is no such asset or it is not a usable PNG.
[[nodiscard]] std::optional<shell::image> make_default_window_icon(const shell::asset_table* assets,
                                                                   icon_size size);

// The embedded application icon scaled to each square side of `sides`, in that order (a side
// below 1 or above the largest icon side is left out): the further sizes of the default window
// icon, which a desktop picks from. Empty when there is no such asset or it is not a usable PNG.
[[nodiscard]] std::vector<shell::image> make_window_icon_sizes(const shell::asset_table* assets,
                                                               std::span<const std::uint32_t> sides);

// Assembles the application context. Reads nothing from disk, the environment or the network.
[[nodiscard]] shell::result<shell::context> build_app_context(std::shared_ptr<const shell::asset_table> assets,
                                                              icon_size size);

// Runs build_app_context on a thread of its own with an 8 MiB stack and hands back its result;
// an error when the thread cannot be started or building fails.
[[nodiscard]] shell::result<shell::context> run_context_builder(std::shared_ptr<const shell::asset_table> assets,
                                                                icon_size size);

}  // namespace norvel::config
