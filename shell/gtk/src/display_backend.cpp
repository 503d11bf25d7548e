#include "display_backend.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <glib.h>

namespace norvel::shell::gtk::detail {

namespace {

constexpr const char* backend_variable = "GDK_BACKEND";

// GDK 3's Wayland backend places no toplevel window, sets no window icon and has no urgency hint
// (those calls do nothing there and report nothing): as a Wayland client the remembered window
// place, the unread badge on the window icon and the urgency hint would be lost without a word.
// The desktop's X server (Xwayland) keeps them all, so GDK tries X11 first and any other backend
// (Wayland) only when no X server answers.
//
// What GDK 3.24 does with this list and GDK_BACKEND together: when GDK_BACKEND is set, its list
// is the one tried, in its order, and each of its names is checked against this list only when
// this list holds no "*". With the "*", every backend stays allowed, so a user's GDK_BACKEND
// (wayland, say) chooses exactly as it does for any GTK application.
constexpr const char* preferred_backends = "x11,*";

constexpr const char* x11_backend = "x11";

}  // namespace

void prefer_x11_display() { gdk_set_allowed_backends(preferred_backends); }

std::vector<std::string> pass_display_to_child_processes() {
  if (g_getenv(backend_variable) != nullptr) return {};  // the user's choice, inherited as it is
  GdkDisplay* display = gdk_display_get_default();
  // A display of any other backend is the one GDK's default order finds first anyway.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return {};
  g_setenv(backend_variable, x11_backend, TRUE);
  return {backend_variable};
}

}  // namespace norvel::shell::gtk::detail
