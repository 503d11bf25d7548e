// Which display server the shell and the web engine's processes connect to: X11 whenever an X
// server answers, else any other GDK offers. Main thread, at start, before the shell starts a
// thread of its own (it sets an environment variable).
#pragma once

#include <string>
#include <vector>

namespace norvel::shell::gtk::detail {

// Before gtk_init_check: GDK tries its X11 backend first and any other only when that fails. A
// GDK_BACKEND of the user's still chooses, as GDK documents it.
void prefer_x11_display();

// After the display has opened: when the user named no backend, names the one GDK opened in
// GDK_BACKEND, so that the web engine's processes, which start with this process's environment
// and open a display of their own in GDK's default order (Wayland first), connect to the same
// server. Returns the variables it set, which the applications the shell starts must not inherit.
[[nodiscard]] std::vector<std::string> pass_display_to_child_processes();

}  // namespace norvel::shell::gtk::detail
