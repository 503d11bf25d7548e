// Owners for GLib, GObject and libsoup resources used by the services. Any thread (each handle is
// used by one thread at a time).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <glib-object.h>
#include <glib.h>

namespace norvel::shell::gtk::services::detail {

struct gobject_unref {
  void operator()(gpointer p) const noexcept {
    if (p) g_object_unref(p);
  }
};
template <class T>
using gobject_ptr = std::unique_ptr<T, gobject_unref>;

// Takes a new reference to `p` (null stays null).
template <class T>
gobject_ptr<T> ref(T* p) {
  return gobject_ptr<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr);
}

struct gerror_free {
  void operator()(GError* e) const noexcept {
    if (e) g_error_free(e);
  }
};
using gerror_ptr = std::unique_ptr<GError, gerror_free>;

struct gfree {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
using gchar_ptr = std::unique_ptr<gchar, gfree>;

struct gbytes_unref {
  void operator()(GBytes* b) const noexcept {
    if (b) g_bytes_unref(b);
  }
};
using gbytes_ptr = std::unique_ptr<GBytes, gbytes_unref>;

struct gvariant_unref {
  void operator()(GVariant* v) const noexcept {
    if (v) g_variant_unref(v);
  }
};
using gvariant_ptr = std::unique_ptr<GVariant, gvariant_unref>;

inline std::string message_of(const GError* e) { return e && e->message ? e->message : "unknown error"; }

// Runs `fn` on the thread that iterates the default main context: at once when the caller owns
// it (it is iterating it now), else later from an idle source of default priority. Unlike
// g_main_context_invoke this never runs `fn` on a foreign thread that happens to be able to
// acquire the context.
void post_to_main(std::function<void()> fn, bool run_now_if_owner = true);

}  // namespace norvel::shell::gtk::services::detail
