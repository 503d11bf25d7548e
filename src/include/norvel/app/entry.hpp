// Start-up: the builder with everything the application registers, and the process entry's
// failure messages. Main thread, before the shell is built.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "norvel/app/desktop.hpp"
#include "norvel/shell/app.hpp"

namespace norvel {

// The builder with the single-instance guard, the window-state store (label filter
// is_main_label, size, position and maximized state), a new Desktop, setup_app and
// dispatch_command.
[[nodiscard]] shell::builder make_builder(std::vector<std::string> args);

// "Norvel failed to start: <error>", on one line.
[[nodiscard]] std::string start_failure_message(const shell::error& e);
// The one line written when the application context cannot be built.
[[nodiscard]] std::string context_failure_message(const shell::error& e);

}  // namespace norvel
