// A second start of the application, and bringing a window to the front.
// on_second_instance: main thread. bring_to_front: any thread.
#pragma once

#include <string>
#include <vector>

#include "norvel/shell/app.hpp"

namespace norvel {

// Brings the main window forward; one the user closed while other windows kept the application
// running is opened again. The handed-over arguments are not used.
void on_second_instance(shell::app& app, std::vector<std::string> args, std::string cwd);

// Unminimize, show, focus; each failure ignored.
void bring_to_front(shell::window& w);

}  // namespace norvel
