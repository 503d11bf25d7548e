// A process that saves the window state: "loop <folder>" saves again and again with a growing
// width until it is killed; "limited <folder>" saves once under a file-size limit too small for
// the file and exits 0 when the save reported the failure.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "support.hpp"

namespace {
constexpr rlim_t tiny_file_limit = 64;  // bytes: less than one record
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const std::filesystem::path folder = argv[2];
  if (mode == "limited") {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the process
    const rlimit limit{tiny_file_limit, tiny_file_limit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  }
  auto app = norvel::test::make_shell(folder);
  auto main_window = norvel::test::open_window(*app, "main");
  if (mode == "limited") {
    main_window->move_to({400, 300});
    auto saved = app->save_window_state(norvel::shell::state_flags::geometry);
    if (saved) return 1;
    std::fprintf(stderr, "%s\n", saved.error().message.c_str());
    return 0;
  }
  if (mode != "loop") return 2;
  for (;;) {
    const auto now = main_window->inner_size();
    if (!now) return 4;
    main_window->resize_to({now->width + 1, now->height});
    (void)app->save_window_state(norvel::shell::state_flags::geometry);
  }
}
