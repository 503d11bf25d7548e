// URL parser throughput: typical dashboard addresses, and long addresses of growing size (the
// cost must grow linearly with the input).
#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "norvel/url/url.hpp"

namespace {

// The long-address runs allocate blocks of several MB per parse. By default glibc maps such blocks
// fresh and unmaps them on free, so every iteration pays the kernel's page faults (very costly, and
// erratic, on virtual machines) on top of the parser. Keeping large blocks in the heap measures the
// parser itself; set NORVEL_BENCH_SYSTEM_MALLOC=1 to measure with the allocator's defaults.
const bool keep_large_blocks = [] {
  if (std::getenv("NORVEL_BENCH_SYSTEM_MALLOC") != nullptr) return false;
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  return true;
}();

const std::vector<std::string>& dashboard_addresses() {
  static const std::vector<std::string> addresses = {
      "https://dashboard.norvel.app/",
      "https://dashboard.norvel.app/orders?tab=2",
      "https://dashboard.norvel.app/support/tickets/48213#message-7",
      "https://dashboard.norvel.app/reports/sales?from=2026-01-01&to=2026-03-31&group=week",
      "https://dashboard.norvel.app:8443/settings/profile",
      "http://127.0.0.1:41234/splash.html",
      "http://127.0.0.1:41234/offline.html?retry=1",
      "https://DASHBOARD.Norvel.App/../orders/./list/",
      "https://dashboard.norvel.app/search?q=caf%C3%A9+cr%C3%A8me&lang=fr",
      "https://dashboard.norvel.app/files/Q1%20report.xlsx",
      "mailto:support@norvel.app",
      "https://help.norvel.app/articles/getting-started",
  };
  return addresses;
}

const std::vector<std::string>& relative_references() {
  static const std::vector<std::string> references = {
      "/orders?tab=3", "tickets/48213", "../settings", "?page=2", "#unread", "//evil.test/x", "/\\evil.test/x",
  };
  return references;
}

void parse_dashboard_addresses(benchmark::State& state) {
  const auto& addresses = dashboard_addresses();
  for (auto _ : state) {
    for (const auto& address : addresses) {
      auto u = norvel::url::parse(address);
      benchmark::DoNotOptimize(u);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(addresses.size()));
}
BENCHMARK(parse_dashboard_addresses);

void join_against_dashboard(benchmark::State& state) {
  const auto base = *norvel::url::parse("https://dashboard.norvel.app/orders/list?tab=2");
  const auto& references = relative_references();
  for (auto _ : state) {
    for (const auto& reference : references) {
      auto u = norvel::url::join(base, reference);
      benchmark::DoNotOptimize(u);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(references.size()));
}
BENCHMARK(join_against_dashboard);

void origin_check(benchmark::State& state) {
  const auto dashboard = norvel::url::parse("https://dashboard.norvel.app/")->origin();
  const auto page = *norvel::url::parse("https://dashboard.norvel.app/support/tickets/48213#message-7");
  for (auto _ : state) {
    bool same = norvel::url::same_origin(page.origin(), dashboard);
    benchmark::DoNotOptimize(same);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(origin_check);

// Long addresses: `size` bytes made of a repeated piece between a fixed prefix and suffix.
std::string long_address(std::string_view prefix, std::string_view piece, std::string_view suffix, std::size_t size) {
  std::string out(prefix);
  while (out.size() + suffix.size() < size) out += piece;
  out.resize(size - suffix.size());
  out += suffix;
  return out;
}

void parse_long(benchmark::State& state, std::string_view prefix, std::string_view piece, std::string_view suffix) {
  const std::string address = long_address(prefix, piece, suffix, static_cast<std::size_t>(state.range(0)));
  if (!norvel::url::parse(address)) state.SkipWithError("address does not parse");
  for (auto _ : state) {
    auto u = norvel::url::parse(address);
    benchmark::DoNotOptimize(u);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
  state.SetLabel(keep_large_blocks ? "" : "system malloc");
}

#define NORVEL_LONG_ADDRESS(name, prefix, piece, suffix)                                             \
  void name(benchmark::State& state) { parse_long(state, prefix, piece, suffix); }                  \
  BENCHMARK(name)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Complexity(benchmark::oN)->Unit(    \
      benchmark::kMicrosecond)

NORVEL_LONG_ADDRESS(long_path, "https://dashboard.norvel.app/", "segment/", "");
NORVEL_LONG_ADDRESS(long_path_dot_segments, "https://dashboard.norvel.app/", "a/../b/./", "");
NORVEL_LONG_ADDRESS(long_path_to_encode, "https://dashboard.norvel.app/", "caf\xC3\xA9 {x}/", "");
NORVEL_LONG_ADDRESS(long_query, "https://dashboard.norvel.app/orders?", "tab=2&lang=en&", "");
NORVEL_LONG_ADDRESS(long_fragment, "https://dashboard.norvel.app/orders#", "message-7 ", "");
NORVEL_LONG_ADDRESS(long_host, "https://", "sub.", ".norvel.app/");
NORVEL_LONG_ADDRESS(long_credentials, "https://", "user:pa@ss", "@dashboard.norvel.app/");
NORVEL_LONG_ADDRESS(long_opaque_path, "mailto:", "support@norvel.app,", "");
NORVEL_LONG_ADDRESS(long_file_path, "file:///C:/", "dir/../", "");

}  // namespace
