// The application handle of the GTK backend: windows, the event loop, components, hooks, the
// access-control table and the services. Any thread for the `app` operations; the rest is main
// thread only.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "norvel/shell/gtk/handles.hpp"
#include "norvel/shell/app.hpp"
#include "norvel/shell/dispatch.hpp"
#include "norvel/shell/gtk/main_loop.hpp"
#include "norvel/shell/window_state.hpp"
#include "task_pool.hpp"
#include "termination_signals.hpp"

namespace norvel::shell::gtk::detail {

class gtk_window;
class download_router;
struct service_set;  // the shell's services (pages server, invoke bridge, guard, opener)

class shell_app final : public app {
 public:
  // Main thread, after gtk_init. `not_inherited`: environment variables the shell set for its own
  // child processes, which the applications its opener starts do not inherit.
  shell_app(builder b, context ctx, std::vector<std::string> not_inherited = {});
  ~shell_app() override;

  // Main thread: the single-instance guard (nullopt: this process is a second instance and must
  // exit 0), then the web context, the pages server, the components in order.
  [[nodiscard]] result<bool> init();

  // Main thread: runs the loop (the setup hook once it runs) until the last window has closed
  // or exit() was called; delivers the exit run event; returns the exit code. While the loop runs,
  // a termination signal closes every window as the user would, then ends the loop with code 0;
  // from then on a second one ends the process at once.
  int run_loop(run_event_hook on_run_event);

  // app
  const context& ctx() const override { return ctx_; }
  const std::vector<std::string>& args() const override { return builder_.args; }
  result<window_ref> create_window(window_options options) override;
  std::vector<window_ref> windows() override;
  window_ref get_window(std::string_view label) override;
  bool on_main_thread() const override { return loop_.on_main_thread(); }
  result<void> post(std::function<void()> fn) override { return loop_.post(std::move(fn)); }
  result<void> run_on_main(std::function<void()> fn) override;
  result<void> add_capability(const acl::capability& cap) override;
  std::optional<std::filesystem::path> config_dir() override;
  std::optional<std::filesystem::path> documents_dir() override;
  const url::url& pages_url() const override { return pages_url_; }
  task_runtime& tasks() override { return tasks_; }
  system_opener& opener() override;
  notifier& notifications() override;
  server_probe& probe() override;
  update_client& updater() override;
  result<void> save_window_state(std::uint32_t flags) override;
  void exit(int code) override;

  // Main thread, for windows.
  main_loop& loop() { return loop_; }
  WebKitWebContext* web_context() const { return web_context_.get(); }
  // The shell's own scripts, in order, before the application's.
  const std::vector<std::string>& shell_scripts() const { return shell_scripts_; }
  std::shared_ptr<gtk_window> window_of(WebKitWebView* view);
  // Main thread: the web view of another open window whose web process a new window shares (a
  // window opened while another is up, as the main window after the splash window, starts no
  // web process of its own), or null.
  WebKitWebView* process_to_share(const gtk_window& for_window);
  // A window has been built and is about to be shown: the shell's own components see it first.
  void window_created(gtk_window& w);
  // Routes the invoke calls of `view`'s documents through the access check to the command hook.
  void attach_bridge(WebKitWebView* view);
  void window_destroyed(gtk_window& w);

 protected:
  void* state_by_type(std::type_index type) override;

 private:
  result<window_ref> create_on_main(window_options options);
  void emit_run_event(run_event e);
  void end_on_signal();

  builder builder_;
  context ctx_;
  main_loop loop_;
  task_pool tasks_;
  url::url pages_url_;
  object_ptr<WebKitWebContext> web_context_;
  std::vector<std::string> shell_scripts_;
  std::unique_ptr<service_set> services_;
  std::shared_ptr<window_state::store> window_state_;  // when the builder asks for one
  run_event_hook on_run_event_;
  std::atomic<int> exit_code_{0};
  std::unique_ptr<termination_signals> signals_;  // while the loop runs

  std::mutex windows_m_;
  std::map<std::string, std::shared_ptr<gtk_window>, std::less<>> windows_;

  invoke_dispatcher dispatch_;

  // Last, so that it goes first: running downloads hold their windows.
  std::unique_ptr<download_router> downloads_;
};

}  // namespace norvel::shell::gtk::detail
