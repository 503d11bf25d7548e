#include "termination_signals.hpp"

#include <signal.h>

#include <array>

#include <glib-unix.h>

namespace norvel::shell::gtk::detail {

namespace {

// The signals that ask a desktop application to end: a service manager or the session's end
// (SIGTERM), Ctrl+C in a terminal (SIGINT), the terminal going away (SIGHUP).
constexpr std::array<int, 3> watched_signals = {SIGTERM, SIGINT, SIGHUP};

bool ignored_at_start(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void restore_default_action(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(signal, &action, nullptr);
}

}  // namespace

termination_signals::termination_signals(std::function<void()> on_first) : on_first_(std::move(on_first)) {
  for (const int signal : watched_signals) {
    if (ignored_at_start(signal)) continue;
    attached_source source(g_unix_signal_source_new(signal));
    g_source_set_callback(source.get(), on_signal, this, nullptr);
    g_source_attach(source.get(), g_main_context_default());
    watches_.push_back(watch{signal, std::move(source)});
  }
}

termination_signals::~termination_signals() { release(); }

void termination_signals::release() {
  for (auto& w : watches_) {
    w.source.reset();
    // GLib gives the default action back once the source is finalized, which for a source that
    // is being dispatched comes only after its callback: at once here.
    restore_default_action(w.signal);
  }
  watches_.clear();
}

gboolean termination_signals::on_signal(gpointer data) {
  auto* self = static_cast<termination_signals*>(data);
  auto on_first = std::move(self->on_first_);
  self->release();
  if (on_first) on_first();
  return G_SOURCE_REMOVE;
}

}  // namespace norvel::shell::gtk::detail
