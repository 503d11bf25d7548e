// For the services tests' helper programs, which end when the test closes their standard input:
// runs the default main context's loop until then. Main thread.
#pragma once

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

namespace norvel::test {

inline void run_until_stdin_closes() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_fd_add(
      STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        char buf[256];
        if (::read(fd, buf, sizeof buf) > 0) return G_SOURCE_CONTINUE;
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

}  // namespace norvel::test
