// Owners for GLib and GObject resources and for signal handler connections, used by the GTK shell,
// its services, its web process extension and their tests. Any thread may use an owner; the
// resource it holds keeps its own thread rules.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <glib-object.h>

namespace norvel::shell::gtk {

// Calls `release` on a non-null pointer.
template <auto release>
struct release_with {
  template <class T>
  void operator()(T* p) const noexcept {
    release(p);
  }
};

// Owns one GLib resource and gives it back with `release` (g_free, g_bytes_unref, ...).
template <class T, auto release>
using owner = std::unique_ptr<T, release_with<release>>;

// Owns one reference of a GObject; `object_ptr<T>(p)` takes over a reference the caller owns.
template <class T>
using object_ptr = owner<T, g_object_unref>;

// A reference of its own to `p` (null stays null).
template <class T>
[[nodiscard]] object_ptr<T> ref_object(T* p) {
  return object_ptr<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr);
}

// Takes over a floating reference (or adds one to an object that is not floating).
template <class T>
[[nodiscard]] object_ptr<T> sink_object(T* p) {
  return object_ptr<T>(p ? static_cast<T*>(g_object_ref_sink(p)) : nullptr);
}

using gchar_ptr = owner<gchar, g_free>;
using error_ptr = owner<GError, g_error_free>;
using bytes_ptr = owner<GBytes, g_bytes_unref>;
using variant_ptr = owner<GVariant, g_variant_unref>;
using gmain_context_ptr = owner<GMainContext, g_main_context_unref>;
using gmain_loop_ptr = owner<GMainLoop, g_main_loop_unref>;
using source_ptr = owner<GSource, g_source_unref>;

// Removes a source from its main context and releases it.
inline void detach_source(GSource* source) noexcept {
  g_source_destroy(source);
  g_source_unref(source);
}
// Owns a source attached to a main context: detached and released when it goes.
using attached_source = owner<GSource, detach_source>;

// Attaches to `context` an idle source of `priority` that calls `fn` with `data` (released with
// `release` once the source is gone). Any thread.
inline void attach_idle(GMainContext* context, int priority, GSourceFunc fn, gpointer data,
                        GDestroyNotify release = nullptr) {
  const source_ptr source(g_idle_source_new());
  g_source_set_priority(source.get(), priority);
  g_source_set_callback(source.get(), fn, data, release);
  g_source_attach(source.get(), context);
}

// The text of a string the caller owns (g_free'd here); empty for null.
inline std::string take_string(gchar* s) {
  gchar_ptr owned(s);
  return s ? std::string(s) : std::string();
}

// The message of an error, or a fallback for none.
inline std::string message_of(const GError* e) { return e && e->message ? e->message : "unknown error"; }

// One signal handler connection: disconnected when its owner goes (or disconnect() is called),
// unless the instance has gone first. The instance is watched through a weak reference, so the
// connection neither keeps it alive nor touches it once it is finalized.
class signal_connection {
 public:
  signal_connection() = default;
  signal_connection(gpointer instance, gulong id) : instance_(std::make_unique<weak>(instance)), id_(id) {}
  signal_connection(signal_connection&& o) noexcept : instance_(std::move(o.instance_)), id_(std::exchange(o.id_, 0)) {}
  signal_connection& operator=(signal_connection&& o) noexcept {
    if (this != &o) {
      disconnect();
      instance_ = std::move(o.instance_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  signal_connection(const signal_connection&) = delete;
  signal_connection& operator=(const signal_connection&) = delete;
  ~signal_connection() { disconnect(); }

  void disconnect() {
    if (instance_ && id_ != 0) {
      if (gpointer object = g_weak_ref_get(&instance_->ref)) {
        if (g_signal_handler_is_connected(object, id_)) g_signal_handler_disconnect(object, id_);
        g_object_unref(object);
      }
    }
    id_ = 0;
    instance_.reset();
  }

 private:
  struct weak {
    explicit weak(gpointer object) { g_weak_ref_init(&ref, object); }
    ~weak() { g_weak_ref_clear(&ref); }
    weak(const weak&) = delete;
    weak& operator=(const weak&) = delete;
    GWeakRef ref;
  };
  std::unique_ptr<weak> instance_;
  gulong id_ = 0;
};

// Connects `handler` to `signal` of `instance` with `data`, owned by the returned connection.
template <class Handler>
[[nodiscard]] signal_connection connect_signal(gpointer instance, const char* signal, Handler handler, gpointer data) {
  return signal_connection(instance, g_signal_connect(instance, signal, G_CALLBACK(handler), data));
}

}  // namespace norvel::shell::gtk
