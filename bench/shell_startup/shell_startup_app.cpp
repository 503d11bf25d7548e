// A minimal application on the GTK shell: one window loading the address given as the first
// argument. The benchmark driver measures it from outside.
#include <iostream>

#include "norvel/shell/gtk.hpp"

int main(int argc, char** argv) {
  using namespace norvel::shell;
  if (argc < 2) {
    std::cerr << "usage: shell_startup_app <address>\n";
    return 2;
  }
  auto start = norvel::url::parse(argv[1]);
  if (!start) {
    std::cerr << "not a URL: " << argv[1] << "\n";
    return 2;
  }
  builder b;
  b.args.assign(argv, argv + argc);
  b.setup = [start = *start](app& a) -> result<void> {
    window_options o;
    o.label = "main";
    o.url = webview_url::external(start);
    o.title = "shell start-up";
    o.inner_size = size{1024, 768};
    auto w = a.create_window(o);
    if (!w) return tl::unexpected(w.error());
    return {};
  };
  context ctx;
  ctx.config.identifier = "app.norvel.bench";
  auto runner = gtk::build(std::move(b), std::move(ctx));
  if (!runner) {
    std::cerr << runner.error().message << "\n";
    return 1;
  }
  (*runner)->run(nullptr);
}
