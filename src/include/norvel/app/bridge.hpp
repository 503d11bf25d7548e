// The dashboard bridge: the script the main window runs in every document, and the command
// dispatcher behind it, both derived from the table of commands. bridge_script: any thread;
// dispatch_command: main thread.
#pragma once

#include <string_view>

#include "norvel/shell/app.hpp"

namespace norvel {

// The bridge script, handed to the shell unchanged.
[[nodiscard]] std::string_view bridge_script();

// The command handler: true when the command is one of the nine (it then settles the call).
[[nodiscard]] bool dispatch_command(shell::app& app, shell::invoke call);

}  // namespace norvel
