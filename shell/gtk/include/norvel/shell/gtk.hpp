// The GTK 3 + WebKitGTK backend of the window shell: its entry point. Main thread only.
#pragma once

#include <memory>

#include "norvel/shell/app.hpp"
#include "norvel/shell/context.hpp"
#include "norvel/shell/result.hpp"

namespace norvel::shell::gtk {

// Hands the main thread to the event loop for the rest of the process's life.
class runner {
 public:
  virtual ~runner() = default;
  // Runs the GLib main loop: the setup hook once when the loop runs (a failure prints the
  // message to stderr and exits 1); the loop ends when the last window has closed; the exit run
  // event then goes to the components first, to `on_run_event` last; the process exits 0 (or
  // with the code given to app::exit).
  [[noreturn]] virtual void run(run_event_hook on_run_event) = 0;
};

// Initializes GTK, acquires the single-instance guard (a second instance exits 0 here, before
// any window or file is touched), sets up the components in order, starts the local pages
// server and builds the app handle. Failure is a value.
[[nodiscard]] result<std::unique_ptr<runner>> build(builder b, context ctx);

}  // namespace norvel::shell::gtk
