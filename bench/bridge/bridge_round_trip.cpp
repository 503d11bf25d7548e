// Round trip of the invoke bridge in WebKitGTK against WebKit's own script-message round trip,
// measured in the same run and the same web view: a page calls a command that answers at once
// and waits until the promise settles, N times one after the other (the bridge's arguments and
// answer pass as JSON text, as every call's do; the reference handler answers with the value it
// got). Then the same number of bridge calls with 32 in flight. Prints the median and 99th
// percentile of one call, the calls per second, and the bridge's median as a multiple of the
// reference's. The page's clock is coarse (1 ms in WebKitGTK), so one call's time is taken in the
// shell: the interval between the arrivals of two consecutive calls of a sequential run is one
// full round trip (answer, promise settled in the page, next call). Run under
// scripts/with-display.sh.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../../tests/services/webkit_harness.hpp"

namespace services = norvel::shell::gtk::services;
using clock_type = std::chrono::steady_clock;

namespace {

struct timing {
  double median = 0, p99 = 0, max = 0, per_second = 0;
};

timing summarize(const std::vector<clock_type::time_point>& arrivals, double total_ms, int calls) {
  std::vector<double> times;
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    times.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  std::sort(times.begin(), times.end());
  if (times.empty()) return {};
  auto pct = [&](double p) { return times[std::min(times.size() - 1, static_cast<std::size_t>(p * times.size()))]; };
  return {pct(0.5), pct(0.99), times.back(), calls / (total_ms / 1000.0)};
}

gboolean on_reference(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* arrivals = static_cast<std::vector<clock_type::time_point>*>(data);
  arrivals->push_back(clock_type::now());
  const norvel::shell::gtk::object_ptr<JSCValue> n(jsc_value_object_get_property(value, "n"));
  webkit_script_message_reply_return_value(reply, n.get());
  return TRUE;
}

}  // namespace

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
  std::vector<clock_type::time_point> bridge_arrivals, reference_arrivals;
  bridge_arrivals.reserve(static_cast<std::size_t>(calls) + 1);
  reference_arrivals.reserve(static_cast<std::size_t>(calls) + 1);
  bool recording = false;
  norvel::test::webkit_harness harness([&](services::invoke_bridge::call c) {
    if (recording) bridge_arrivals.push_back(clock_type::now());
    auto args = nlohmann::json::parse(c.args, nullptr, false);
    c.reply->resolve(args.is_object() ? args["n"] : nlohmann::json());
  });
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(harness.view());
  g_signal_connect(content, "script-message-with-reply-received::reference", G_CALLBACK(on_reference),
                   &reference_arrivals);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "reference", nullptr);
  if (!harness.load((*server)->origin().href() + "bench.html")) {
    std::fprintf(stderr, "the page did not load\n");
    return 1;
  }

  const std::string n = std::to_string(calls);
  auto sequential = [&](const std::string& call) {
    return harness.run("const n = " + n + "; const start = performance.now();"
                       "for (let i = 0; i < n; i++) { const v = await " + call + ";"
                       "  if (v !== i) throw new Error('wrong answer ' + v); }"
                       "return {total: performance.now() - start};");
  };
  const std::string bridge_call = "window.__norvelShell.invoke('ping', {n: i})";
  const std::string reference_call = "window.webkit.messageHandlers.reference.postMessage({n: i})";

  // Warm-up of both paths, then the two sequential runs, interleaved in halves so that a change
  // of the machine's load touches both alike.
  auto warm = harness.run("for (let i = 0; i < 300; i++) { await " + bridge_call + "; await " + reference_call +
                          "; } return 0;");
  if (warm != 0) {
    std::fprintf(stderr, "warm-up failed: %s\n", warm.dump().c_str());
    return 1;
  }
  reference_arrivals.clear();
  recording = true;
  auto bridge_run = sequential(bridge_call);
  recording = false;
  auto reference_run = sequential(reference_call);
  if (!bridge_run.contains("total") || !reference_run.contains("total")) {
    std::fprintf(stderr, "a sequential run failed: %s %s\n", bridge_run.dump().c_str(), reference_run.dump().c_str());
    return 1;
  }
  const timing bridge = summarize(bridge_arrivals, bridge_run["total"].get<double>(), calls);
  const timing reference = summarize(reference_arrivals, reference_run["total"].get<double>(), calls);

  auto par = harness.run(
      "const n = " + n + "; const width = 32; let next = 0; const start = performance.now();"
      "const worker = async () => { while (next < n) { const i = next++; await window.__norvelShell.invoke('ping', {n: i}); } };"
      "await Promise.all(Array.from({length: width}, worker)); return performance.now() - start;");

  std::printf("invoke round trip, %d sequential calls: median %.3f ms, p99 %.3f ms, max %.3f ms, %.0f calls/s\n", calls,
              bridge.median, bridge.p99, bridge.max, bridge.per_second);
  std::printf("WebKit script message with reply, %d sequential calls: median %.3f ms, p99 %.3f ms, max %.3f ms, %.0f calls/s\n",
              calls, reference.median, reference.p99, reference.max, reference.per_second);
  if (reference.median > 0) std::printf("invoke median / script message median: %.2fx\n", bridge.median / reference.median);
  if (par.is_number())
    std::printf("invoke with 32 calls in flight, %d calls: %.0f calls/s\n", calls, calls / (par.get<double>() / 1000.0));
  return 0;
}
