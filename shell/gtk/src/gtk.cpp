#include "norvel/shell/gtk.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <gtk/gtk.h>

#include "display_backend.hpp"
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
  // The desktop identity: the program name and the window class are the application identifier,
  // the name of its desktop entry, so that the desktop, its window list and its notifications
  // know the windows as Norvel's.
  if (!ctx.config.identifier.empty()) g_set_prgname(ctx.config.identifier.c_str());
  if (!ctx.config.product_name.empty()) g_set_application_name(ctx.config.product_name.c_str());
  // The X server whenever one answers (Xwayland on a Wayland desktop), where the window's place,
  // its icon and the urgency hint work; the web processes follow the display opened here.
  detail::prefer_x11_display();
  if (!gtk_init_check(nullptr, nullptr)) return fail(errc::platform, "the display could not be opened");
  auto not_inherited = detail::pass_display_to_child_processes();
  if (!ctx.config.identifier.empty()) gdk_set_program_class(ctx.config.identifier.c_str());
  auto app = std::make_unique<detail::shell_app>(std::move(b), std::move(ctx), std::move(not_inherited));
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
