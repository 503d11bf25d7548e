// Helpers shared by the services tests: a small asset table and a main-loop wait. Main thread.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

#include "common/map_assets.hpp"

namespace norvel::test {

// Iterates the default main context until `done` holds or `limit` passes; returns `done()`.
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Wakes at least every 10 ms so that conditions set by other threads are seen.
    GSource* tick = g_timeout_source_new(10);
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, g_main_context_default());
    g_main_context_iteration(g_main_context_default(), TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

}  // namespace norvel::test
