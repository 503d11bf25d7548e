#include "norvel/app/instance.hpp"

#include "norvel/app/main_window.hpp"

namespace norvel {

void on_second_instance(shell::app& app, std::vector<std::string> args, std::string cwd) {
  if (auto main = main_window_or_again(app)) bring_to_front(*main);
  args.clear();
  cwd.clear();
}

void bring_to_front(shell::window& w) {
  (void)w.unminimize();
  (void)w.show();
  (void)w.focus();
}

}  // namespace norvel
