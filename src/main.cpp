// The process entry: registers the application's parts, builds the application context on a
// thread of its own, builds the GTK shell from it and hands the main thread to its event loop.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "norvel/app/entry.hpp"
#include "norvel/app/update.hpp"
#include "norvel/config/context.hpp"
#include "norvel/pages/assets.hpp"
#include "norvel/shell/gtk.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  norvel::shell::builder b = norvel::make_builder(std::move(args));

  auto ctx = norvel::config::run_context_builder(norvel::pages::embedded_assets(), norvel::config::icon_size{});
  if (!ctx) {
    std::fprintf(stderr, "%s\n", norvel::context_failure_message(ctx.error()).c_str());
    return 101;
  }

  auto runner = norvel::shell::gtk::build(std::move(b), std::move(*ctx));
  if (!runner) {
    std::fprintf(stderr, "%s\n", norvel::start_failure_message(runner.error()).c_str());
    return EXIT_FAILURE;
  }
  (*runner)->run([](norvel::shell::app& app, norvel::shell::run_event e) { norvel::on_run_event(app, e); });
}
