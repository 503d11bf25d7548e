// The termination signals (SIGTERM, SIGINT, SIGHUP) as a request to end the application in
// order. Construct, destroy and use it on the main thread.
#pragma once

#include <functional>
#include <vector>

#include <glib.h>

#include "norvel/shell/gtk/handles.hpp"

namespace norvel::shell::gtk::detail {

// While it lives, the first termination signal is handed to `on_first` on the main thread,
// through the default main context, as a request to end in order. From that moment on, and once
// the object is gone, the signals have their default action again: a second one ends the process
// at once, whatever the first is still doing. A signal the process was started with ignored
// (nohup's SIGHUP, SIGINT of a job started in the background) stays ignored.
class termination_signals {
 public:
  explicit termination_signals(std::function<void()> on_first);
  ~termination_signals();
  termination_signals(const termination_signals&) = delete;
  termination_signals& operator=(const termination_signals&) = delete;

 private:
  struct watch {
    int signal = 0;
    attached_source source;
  };

  static gboolean on_signal(gpointer data);
  // Stops watching and gives every watched signal its default action back.
  void release();

  std::function<void()> on_first_;
  std::vector<watch> watches_;
};

}  // namespace norvel::shell::gtk::detail
