// Small owners for GLib/GObject resources used by the GTK backend. Main thread unless the
// resource is thread-safe (GError, g_free'd strings).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <glib-object.h>

namespace norvel::shell::gtk::detail {

// Owns one reference of a GObject.
template <class T>
class object_ptr {
 public:
  object_ptr() = default;
  // Takes over a reference the caller owns.
  static object_ptr adopt(T* p) {
    object_ptr o;
    o.p_ = p;
    return o;
  }
  // Adds a reference of its own.
  static object_ptr ref(T* p) {
    object_ptr o;
    o.p_ = p ? static_cast<T*>(g_object_ref(p)) : nullptr;
    return o;
  }
  object_ptr(const object_ptr& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
  object_ptr(object_ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  object_ptr& operator=(object_ptr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~object_ptr() { reset(); }
  void reset() {
    if (p_) g_object_unref(std::exchange(p_, nullptr));
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

struct g_free_deleter {
  void operator()(void* p) const { g_free(p); }
};
using gchar_ptr = std::unique_ptr<gchar, g_free_deleter>;

struct error_deleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using error_ptr = std::unique_ptr<GError, error_deleter>;

inline std::string take_string(gchar* s) {
  gchar_ptr owner(s);
  return s ? std::string(s) : std::string();
}

}  // namespace norvel::shell::gtk::detail
