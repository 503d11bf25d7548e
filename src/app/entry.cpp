#include "norvel/app/entry.hpp"

#include "norvel/app/bridge.hpp"
#include "norvel/app/instance.hpp"
#include "norvel/app/setup.hpp"

namespace norvel {

shell::builder make_builder(std::vector<std::string> args) {
  shell::builder b;
  b.args = std::move(args);
  b.single_instance = [](shell::app& app, std::vector<std::string> a, std::string cwd) {
    on_second_instance(app, std::move(a), std::move(cwd));
  };
  shell::window_state_options ws;
  ws.flags = shell::state_flags::geometry;
  ws.label_filter = [](const std::string& label) { return is_main_label(label); };
  ws.file_name = ".window-state.json";
  b.window_state = std::move(ws);
  b.updater = true;
  b.manage(std::make_shared<Desktop>());
  b.setup = [](shell::app& app) { return setup_app(app); };
  b.on_command = [](shell::app& app, shell::invoke call) { return dispatch_command(app, std::move(call)); };
  return b;
}

namespace {
// Keeps a message on one line: line breaks and other control characters become blanks.
std::string one_line(std::string text) {
  for (auto& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return text;
}
}  // namespace

std::string start_failure_message(const shell::error& e) { return one_line("Norvel failed to start: " + e.message); }

std::string context_failure_message(const shell::error& e) {
  return one_line("Norvel could not build its application context: " + e.message);
}

}  // namespace norvel
