#include "norvel/shell/gtk.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <gtk/gtk.h>

#include "shell_app.hpp"

namespace norvel::shell::gtk {

namespace {

class gtk_runner final : public runner {
 public:
  explicit gtk_runner(std::unique_ptr<detail::shell_app> app) : app_(std::move(app)) {}

  [[noreturn]] void run(run_event_hook on_run_event) override {
    const int code = app_->run_loop(std::move(on_run_event));
    // The web engine's threads and processes are left to the exit: no static teardown.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(code);
  }

 private:
  std::unique_ptr<detail::shell_app> app_;
};

}  // namespace

result<std::unique_ptr<runner>> build(builder b, context ctx) {
  if (!gtk_init_check(nullptr, nullptr)) return fail(errc::platform, "the display could not be opened");
  auto app = std::make_unique<detail::shell_app>(std::move(b), std::move(ctx));
  auto primary = app->init();
  if (!primary) return tl::unexpected(primary.error());
  if (!*primary) {
    // A second instance: its arguments went to the first one.
    std::fflush(nullptr);
    ::_exit(0);
  }
  return std::unique_ptr<runner>(std::make_unique<gtk_runner>(std::move(app)));
}

}  // namespace norvel::shell::gtk
