/*
 * Runs a callable on the thread that owns the default main context. If the caller asks for it and
 * already owns that context, the callable runs at once; otherwise it is boxed on the heap and run
 * once from an idle source at default priority, and the source's destroy notify deletes the box
 * whether or not it ran.
 */
#include <functional>
#include <memory>

#include "glib_handles.hpp"

namespace norvel::shell::gtk::services::detail {

void post_to_main(std::function<void()> fn, bool run_now_if_owner) {
  if (run_now_if_owner && g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  // The attached context holds its own reference to the source, so dropping ours leaves it
  // scheduled.
  g_source_unref(source);
}

}  // namespace norvel::shell::gtk::services::detail
