// Round trip of the invoke bridge in WebKitGTK: a page calls a command that answers at once and
// waits until the promise settles, 10,000 times one after the other; then the same number of calls
// with 32 in flight. Prints the median and 99th percentile of one call and the calls per second.
// The page's clock is coarse (1 ms in WebKitGTK), so one call's time is taken in the shell: the
// interval between the arrivals of two consecutive calls of the sequential run is one full round
// trip (answer, promise settled in the page, next request). Run under scripts/with-display.sh.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "../../tests/services/webkit_harness.hpp"

namespace services = norvel::shell::gtk::services;

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;

  auto assets = std::make_shared<norvel::test::map_assets>(
      std::map<std::string, norvel::shell::asset>{{"/bench.html", {"text/html; charset=utf-8", "<!doctype html>"}}});
  auto server = services::pages_server::start(assets);
  if (!server) {
    std::fprintf(stderr, "pages server: %s\n", server.error().message.c_str());
    return 1;
  }
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  arrivals.reserve(static_cast<std::size_t>(calls) + 1);
  bool recording = false;
  norvel::test::webkit_harness harness([&](services::invoke_bridge::call c) {
    if (recording) arrivals.push_back(std::chrono::steady_clock::now());
    c.reply->resolve(c.args["n"]);
  });
  if (!harness.load((*server)->origin().href() + "bench.html")) {
    std::fprintf(stderr, "the page did not load\n");
    return 1;
  }
  // Warm-up, then the sequential run: one call at a time, each timed in the page.
  auto warm = harness.run("for (let i = 0; i < 200; i++) await window.__norvelShell.invoke('ping', {n: i}); return 0;");
  if (warm != 0) {
    std::fprintf(stderr, "warm-up failed: %s\n", warm.dump().c_str());
    return 1;
  }
  recording = true;
  auto seq = harness.run(
      "const n = " + std::to_string(calls) + "; const start = performance.now();"
      "for (let i = 0; i < n; i++) { const v = await window.__norvelShell.invoke('ping', {n: i});"
      "  if (v !== i) throw new Error('wrong answer'); }"
      "return {total: performance.now() - start};");
  if (!seq.contains("total")) {
    std::fprintf(stderr, "sequential run failed: %s\n", seq.dump().c_str());
    return 1;
  }
  recording = false;
  std::vector<double> times;
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    times.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  std::sort(times.begin(), times.end());
  auto pct = [&](double p) { return times[std::min(times.size() - 1, static_cast<std::size_t>(p * times.size()))]; };
  const double total_ms = seq["total"].get<double>();

  auto par = harness.run(
      "const n = " + std::to_string(calls) + "; const width = 32; let next = 0; const start = performance.now();"
      "const worker = async () => { while (next < n) { const i = next++; await window.__norvelShell.invoke('ping', {n: i}); } };"
      "await Promise.all(Array.from({length: width}, worker)); return performance.now() - start;");

  std::printf("invoke round trip, %d sequential calls: median %.3f ms, p99 %.3f ms, max %.3f ms, %.0f calls/s\n", calls,
              pct(0.5), pct(0.99), times.back(), calls / (total_ms / 1000.0));
  if (par.is_number())
    std::printf("invoke with 32 calls in flight, %d calls: %.0f calls/s\n", calls, calls / (par.get<double>() / 1000.0));
  return 0;
}
