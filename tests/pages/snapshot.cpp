// Renders embedded pages to PNG files, for looking at them by eye:
//   pages_snapshot <out.png> <width> <height> <path on the pages origin> [script run before the shot]
#include <cstdio>
#include <cstdlib>

#include "harness.hpp"

int main(int argc, char** argv) {
  if (argc < 5 || !gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "usage (with a display): pages_snapshot <out.png> <width> <height> <path> [script]\n");
    return 2;
  }
  pages_test::pages_origin origin;
  pages_test::page_window w(std::atoi(argv[2]), std::atoi(argv[3]));
  if (!w.load(origin.url(argv[4]))) return 1;
  if (argc > 5 && !w.eval(argv[5])) return 1;
  // Let the picture decode and the page paint once more.
  pages_test::run_until([&] { return w.eval("document.images.length === 0 || [...document.images].every(i => i.complete)").value_or("") == "true"; },
                        std::chrono::seconds(10));
  pages_test::run_for(std::chrono::milliseconds(300));
  return w.snapshot(argv[1]) ? 0 : 1;
}
