// The dashboard bridge: the script the main window runs in every document, and the command
// handler behind it. dispatch_command: main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "norvel/app/unread.hpp"
#include "norvel/shell/app.hpp"

namespace norvel {

// The bridge script, handed to the shell unchanged.
[[nodiscard]] std::string_view bridge_script();

// Checks the arguments of set_unread: count an unsigned 32-bit integer, href a string.
[[nodiscard]] tl::expected<unread_report, std::string> parse_unread_args(const nlohmann::json& args);

// The command handler: true when the command is one of the nine (it then settles the call).
[[nodiscard]] bool dispatch_command(shell::app& app, shell::invoke call);

}  // namespace norvel
