// The setup hook: the two capabilities, the marker, the --hidden switch and the two start modes.
// Main thread.
#pragma once

#include <string>
#include <vector>

#include "norvel/shell/app.hpp"

namespace norvel {

inline constexpr const char* SHOW_AFTER_UPDATE = "show-after-update";

// Adds the window label "main" to a capability's windows.
[[nodiscard]] shell::acl::capability with_main_window(shell::acl::capability cap);

// The capabilities `dashboard` and `pages`.
[[nodiscard]] shell::acl::capability dashboard_capability(const url::url& dashboard);
[[nodiscard]] shell::acl::capability pages_capability();

// True when one whole argument equals "--hidden".
[[nodiscard]] bool has_hidden_switch(const std::vector<std::string>& args);

// The options of the splash window (page-load hook not set).
[[nodiscard]] shell::window_options splash_window_options();

[[nodiscard]] shell::result<void> setup_app(shell::app& app);

}  // namespace norvel
