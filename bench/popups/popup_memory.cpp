// The shell process's memory while the dashboard opens and closes popups, one after the other:
// the real application (its hooks, its GTK shell) on a local dashboard whose page opens a popup,
// waits for its page, closes it, and after every round asks this process to read its own memory:
// glibc's in-use heap (mallinfo2) and the anonymous resident memory (RssAnon of
// /proc/self/status). Prints one line per round and the growth per popup after the first round
// (a slope near zero: nothing is kept per popup). The application runs under its own identifier
// and in a folder of its own, so it neither meets a running Norvel nor touches its files.
//
//   scripts/with-display.sh build/bench/popups/bench_popup_memory [popups=500] [round=50]
#include <httplib.h>
#include <malloc.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "norvel/app/entry.hpp"
#include "norvel/app/update.hpp"
#include "norvel/config/context.hpp"
#include "norvel/pages/assets.hpp"
#include "norvel/shell/gtk.hpp"

namespace {

constexpr int default_popups = 500;
constexpr int default_round = 50;
constexpr double kib = 1024.0;

struct sample {
  int popups = 0;
  double heap_kib = 0;      // glibc's in-use heap
  double anon_rss_kib = 0;  // RssAnon
};

double anon_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stod(line.substr(line.find_first_of("0123456789")));
  }
  return 0;
}

sample measure(int popups) { return {popups, double(mallinfo2().uordblks) / kib, anon_rss_kib()}; }

// Least-squares growth in KiB per popup.
double slope(const std::vector<sample>& s, double sample::*field) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& p : s) {
    n += 1;
    sx += p.popups;
    sy += p.*field;
    sxx += double(p.popups) * p.popups;
    sxy += p.popups * (p.*field);
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// The dashboard page: rounds of popups opened and closed one after the other, a pause for the
// shell to finish closing, then a report; at the end it closes the main window. POPUPS and ROUND
// stand for the numbers.
constexpr std::string_view dashboard_script = R"(
addEventListener('load', async () => {
  const wait = ms => new Promise(r => setTimeout(r, ms));
  const loaded = w => new Promise(r => {
    const t = setInterval(() => {
      try { if (w.location.pathname === '/popup' && w.document.readyState === 'complete') { clearInterval(t); r(); } } catch (e) {}
    }, 10);
  });
  await wait(1000);
  await fetch('/round?n=0');
  for (let n = 0; n < POPUPS;) {
    for (let i = 0; i < ROUND; ++i, ++n) {
      const w = window.open('/popup?' + n, '_blank', 'width=320,height=240');
      await loaded(w);
      w.close();
      await wait(20);
    }
    await wait(500);
    await fetch('/round?n=' + n);
  }
  await fetch('/done');
  window.norvelDesktop.closeWindow();
});
)";

std::string dashboard_page(int popups, int round) {
  std::string script(dashboard_script);
  script.replace(script.find("POPUPS"), std::string_view("POPUPS").size(), std::to_string(popups));
  script.replace(script.find("ROUND"), std::string_view("ROUND").size(), std::to_string(round));
  return "<!doctype html><title>popups</title><script>" + script + "</script>";
}

}  // namespace

int main(int argc, char** argv) {
  const int popups = argc > 1 ? std::atoi(argv[1]) : default_popups;
  const int round = argc > 2 ? std::atoi(argv[2]) : default_round;
  if (popups <= 0 || round <= 0) {
    std::fprintf(stderr, "usage: bench_popup_memory [popups] [round]\n");
    return 2;
  }

  // A home of its own for the application's configuration, data and cache.
  static const norvel::test::temp_dir home("popup-bench");
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);

  std::mutex m;
  std::vector<sample> samples;
  httplib::Server server;
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(dashboard_page(popups, round), "text/html; charset=utf-8");
  });
  server.Get("/popup", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>popup</title><p>popup", "text/html; charset=utf-8");
  });
  server.Get("/round", [&](const httplib::Request& req, httplib::Response& res) {
    const auto s = measure(std::atoi(req.get_param_value("n").c_str()));
    std::lock_guard lk(m);
    samples.push_back(s);
    std::printf("%6d popups  heap in use %9.1f KiB  RssAnon %9.1f KiB\n", s.popups, s.heap_kib, s.anon_rss_kib);
    std::fflush(stdout);
    res.set_content("ok", "text/plain");
  });
  server.Get("/done", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(m);
    // The first round warms caches up (fonts, styles, the popup's first web view): left out.
    const std::vector<sample> steady(samples.size() > 1 ? samples.begin() + 1 : samples.begin(), samples.end());
    if (!steady.empty()) {
      std::printf("growth per popup after the first round: heap %.2f KiB, RssAnon %.2f KiB (%d popups, rounds of %d)\n",
                  slope(steady, &sample::heap_kib), slope(steady, &sample::anon_rss_kib), popups, round);
      std::printf("heap in use from %d to %d popups: %.1f -> %.1f KiB\n", steady.front().popups, steady.back().popups,
                  steady.front().heap_kib, steady.back().heap_kib);
    }
    std::fflush(stdout);
    res.set_content("ok", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  serving.detach();  // the process ends inside the application's event loop
  ::setenv("DESKTOP_URL", ("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), 1);

  norvel::shell::builder b = norvel::make_builder({argv[0]});
  auto ctx = norvel::config::run_context_builder(norvel::pages::embedded_assets(), norvel::config::icon_size{});
  if (!ctx) {
    std::fprintf(stderr, "%s\n", norvel::context_failure_message(ctx.error()).c_str());
    return 1;
  }
  ctx->config.identifier = "app.norvel.bench.popups";
  auto runner = norvel::shell::gtk::build(std::move(b), std::move(*ctx));
  if (!runner) {
    std::fprintf(stderr, "%s\n", norvel::start_failure_message(runner.error()).c_str());
    return 1;
  }
  (*runner)->run([](norvel::shell::app& app, norvel::shell::run_event e) {
    norvel::on_run_event(app, e);
    // The process ends without running destructors: the folder goes here.
    if (e == norvel::shell::run_event::exit) {
      std::error_code ignored;
      std::filesystem::remove_all(home.path(), ignored);
    }
  });
}
