#include "norvel/app/instance.hpp"

namespace norvel {

void on_second_instance(shell::app& app, std::vector<std::string> args, std::string cwd) {
  if (auto main = app.get_window("main")) bring_to_front(*main);
  args.clear();
  cwd.clear();
}

void bring_to_front(shell::window& w) {
  (void)w.unminimize();
  (void)w.show();
  (void)w.focus();
}

}  // namespace norvel
