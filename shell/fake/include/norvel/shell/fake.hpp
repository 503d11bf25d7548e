// An in-memory window shell for deterministic tests of the application. The thread that builds
// the fake app is its "main thread"; window operations are safe from any thread (they run at once
// under the fake's lock), closures posted to the main thread run when the test pumps them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "norvel/shell/app.hpp"
#include "norvel/shell/dispatch.hpp"
#include "norvel/shell/window_state.hpp"

namespace norvel::shell::fake {

class app;

// Window operations a test can make fail.
enum class op {
  minimize, unminimize, maximize, unmaximize, show, hide, focus, close, destroy,
  is_maximized, is_minimized, is_visible, is_foreground, native_handle,
  set_overlay_icon, request_user_attention, navigate, eval, url, cookies,
  on_navigation_completed, set_position, set_size, monitors,
};

namespace detail {
struct core;
struct clock_state;
}


class window final : public shell::window {
 public:
  window(std::shared_ptr<detail::core> core, window_options options, url::url start);

  // --- shell::window ---
  const std::string& label() const override { return label_; }
  [[nodiscard]] result<void> minimize() override;
  [[nodiscard]] result<void> unminimize() override;
  [[nodiscard]] result<void> maximize() override;
  [[nodiscard]] result<void> unmaximize() override;
  [[nodiscard]] result<void> show() override;
  [[nodiscard]] result<void> hide() override;
  [[nodiscard]] result<void> focus() override;
  [[nodiscard]] result<void> close() override;
  [[nodiscard]] result<void> destroy() override;
  [[nodiscard]] result<bool> is_maximized() override;
  [[nodiscard]] result<bool> is_minimized() override;
  [[nodiscard]] result<bool> is_visible() override;
  [[nodiscard]] result<bool> is_decorated() override;
  [[nodiscard]] result<bool> is_fullscreen() override;
  [[nodiscard]] result<bool> is_foreground() override;
  [[nodiscard]] result<struct size> inner_size() override;
  [[nodiscard]] result<struct position> outer_position() override;
  [[nodiscard]] result<void> set_position(struct position physical) override;
  [[nodiscard]] result<void> set_size(struct size physical_inner) override;
  [[nodiscard]] result<void> set_decorations(bool decorated) override;
  [[nodiscard]] result<void> set_fullscreen(bool fullscreen) override;
  [[nodiscard]] result<double> scale_factor() override;
  [[nodiscard]] result<std::vector<monitor>> monitors() override;
  [[nodiscard]] result<std::uint64_t> native_handle() override;
  [[nodiscard]] result<void> set_overlay_icon(std::optional<image> badge) override;
  [[nodiscard]] result<void> request_user_attention() override;
  std::uint64_t on_window_event(std::function<void(const window_event&)> listener) override;
  [[nodiscard]] result<void> navigate(const url::url& address) override;
  [[nodiscard]] result<void> eval(std::string script) override;
  [[nodiscard]] result<url::url> url() override;
  [[nodiscard]] result<std::vector<cookie>> cookies(const url::url& address) override;
  [[nodiscard]] result<void> on_navigation_completed(
      std::function<void(shell::window&, const navigation_completed&)> handler) override;

  // --- controls (main thread unless noted) ---
  const window_options& options() const { return options_; }
  void fail(op o, bool failing = true);  // any thread
  void set_foreground(bool v);
  void set_minimized(bool v);
  void set_maximized(bool v);
  void set_visible(bool v);
  void set_url(const url::url& u);  // the web view's current address, without a navigation record
  // The cookie store's answer for any address (an error when the fail(op::cookies) switch is on).
  void set_cookies(std::vector<cookie> cookies);
  // Fires the page-load hook; `kind` started or finished.
  void fire_page_load(page_load_event::kind kind, const url::url& address);
  // Fires every navigation-completed handler.
  void complete_navigation(const navigation_completed& ev);
  // Asks the navigation hook (true when there is none).
  bool request_navigation(const url::url& address);
  // Asks the new-window hook (deny when there is none).
  new_window_response request_new_window(const url::url& address, const new_window_features& f = {});
  // Asks the download hook (true when there is none).
  bool request_download(download_event& ev);
  // Asks the permission hook (no_decision when there is none).
  permission_state request_permission(permission_kind kind);
  // Delivers a window event to the listeners.
  void fire_event(const window_event& ev);
  // A close from the system (Alt+F4): posted like close().
  void request_close();
  // The user (or the window manager) moves or resizes the window: the geometry changes and the
  // listeners get the event. set_position and set_size change it without an event.
  void move_to(struct position physical);
  void resize_to(struct size physical_inner);

  // --- records (any thread) ---
  bool closed() const;
  bool minimized() const;
  bool maximized() const;
  bool visible() const;
  bool focused_requested() const;
  std::vector<url::url> navigations() const;
  std::vector<std::string> evals() const;
  std::vector<std::optional<image>> overlay_icons() const;
  int attention_requests() const;
  std::vector<std::string> calls() const;  // names of the window operations made, in order
  std::vector<url::url> cookie_requests() const;

 private:
  friend class app;
  [[nodiscard]] result<void> check(op o, const char* name) const;  // caller holds the lock
  void mark_closed();
  // Takes the position of a `moved` event or the size of a `resized` one, then delivers it.
  void change_geometry(const window_event& ev);

  std::shared_ptr<detail::core> core_;
  std::string label_;
  window_options options_;
  // Guarded by core_->mu.
  url::url url_;
  bool closed_ = false, minimized_ = false, maximized_ = false, visible_ = true, foreground_ = false;
  struct position position_;
  struct size size_;
  bool focus_requested_ = false, decorated_ = true, fullscreen_ = false;
  std::set<op> failing_;
  std::vector<url::url> navigations_;
  std::vector<std::string> evals_;
  std::vector<std::optional<image>> overlay_icons_;
  int attention_ = 0;
  std::vector<std::string> calls_;
  std::vector<cookie> cookies_;
  std::vector<url::url> cookie_requests_;
  std::map<std::uint64_t, std::function<void(const window_event&)>> listeners_;
  std::uint64_t next_listener_ = 1;
  std::vector<std::function<void(shell::window&, const navigation_completed&)>> nav_handlers_;
};

// A task runtime with a clock that the test drives: `now()` moves only with advance();
// sleep_until and notify waits block until the clock passes their deadline.
class task_runtime final : public shell::task_runtime {
 public:
  task_runtime();
  ~task_runtime() override;  // wakes every sleeper, then joins every task

  void spawn(std::function<void()> task) override;
  std::chrono::steady_clock::time_point now() override;
  [[nodiscard]] bool sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) override;
  std::shared_ptr<shell::notify> make_notify() override;

  void advance(std::chrono::steady_clock::duration d);
  int spawned() const;
  int running() const;   // tasks that have not ended
  int sleeping() const;  // tasks blocked in sleep_until or a notify wait
  // Waits (real time, up to `limit`) until `pred` holds; true when it did.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits (real time, up to `limit`) until every running task waits on the clock (a sleep, a
  // notify wait or a wait of the fake update client) that nothing has released yet: the point
  // where only the test (advance, a notify, a scripted answer) can move the tasks on.
  bool settle(std::chrono::milliseconds limit = std::chrono::seconds(10));

  void shutdown();  // wakes every sleeper and joins every task; later spawns run nothing

 private:
  friend class app;
  std::shared_ptr<detail::clock_state> st_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
};

class opener final : public shell::system_opener {
 public:
  [[nodiscard]] result<void> open_url(const std::string& address) override;
  [[nodiscard]] result<void> open_path(const std::filesystem::path& file) override;
  [[nodiscard]] result<void> reveal_path(const std::filesystem::path& file) override;
  [[nodiscard]] result<void> open_startup_settings() override;
  void fail(bool failing) { std::lock_guard l(mu_); failing_ = failing; }
  std::vector<std::string> urls() const;
  std::vector<std::filesystem::path> opened() const;
  std::vector<std::filesystem::path> revealed() const;
  int startup_settings() const;

 private:
  mutable std::mutex mu_;
  bool failing_ = false;
  std::vector<std::string> urls_;
  std::vector<std::filesystem::path> opened_, revealed_;
  int startup_ = 0;
};

class notifier final : public shell::notifier {
 public:
  struct shown {
    std::string title, body;
    std::function<void()> on_click;
  };
  [[nodiscard]] result<void> show(const std::string& title, const std::string& body,
                                  std::function<void()> on_click) override;
  void fail(bool failing) { std::lock_guard l(mu_); failing_ = failing; }
  std::vector<shown> notifications() const;

 private:
  mutable std::mutex mu_;
  bool failing_ = false;
  std::vector<shown> shown_;
};

// A scriptable update client whose waits run on the test's clock. A check answers "no update" at
// once unless answers were queued (given in order) or checks are held (then a check waits for a
// queued answer, its deadline or a stop request). A download plays the steps fed to it in order
// (chunks reported to its progress callback, then its end), waiting for the next step like a
// held check. install verifies, records and succeeds (the real one ends the process instead).
class updater final : public shell::update_client {
 public:
  struct install_record {
    update_description update;
    std::vector<std::uint8_t> bytes;
  };

  explicit updater(std::shared_ptr<detail::clock_state> st);

  // --- shell::update_client ---
  [[nodiscard]] result<std::optional<update_description>> check(std::stop_token stop,
                                                                update_clock::time_point deadline) override;
  [[nodiscard]] result<update_package> download(const update_description& update, const update_progress& progress,
                                                std::stop_token stop, update_clock::time_point deadline) override;
  [[nodiscard]] result<void> verify(const update_description& update, std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] result<void> install(const update_description& update, std::span<const std::uint8_t> bytes) override;

  // --- script (any thread) ---
  void hold_checks(bool hold);
  void answer_check(result<std::optional<update_description>> answer);
  void feed_chunk(std::uint64_t len, std::optional<std::uint64_t> declared);
  // Ends the download: the package, or the error.
  void finish_download(result<std::vector<std::uint8_t>> outcome);
  void fail_verify(bool failing);
  void fail_install(bool failing);
  // Runs inside every later install, before it records and answers (the moment the real
  // installer would start).
  void during_install(std::function<void()> fn);

  // --- records (any thread) ---
  int checks() const;     // checks started
  int downloads() const;  // downloads started
  bool steps_played() const;  // every fed download step has been played
  std::vector<install_record> installs() const;

 private:
  struct step {
    bool end = false;
    std::uint64_t len = 0;
    std::optional<std::uint64_t> declared;
    result<std::vector<std::uint8_t>> outcome{std::vector<std::uint8_t>{}};
  };
  std::shared_ptr<detail::clock_state> st_;
  // Guarded by st_->mu.
  bool hold_ = false, fail_verify_ = false, fail_install_ = false;
  std::deque<result<std::optional<update_description>>> answers_;
  std::deque<step> steps_;
  std::function<void()> during_install_;
  int checks_ = 0, downloads_ = 0;
  std::vector<install_record> installs_;
};

// A scriptable server probe whose waits run on the test's clock: each probe waits for an answer
// the test queues (given in order), or for its deadline on the clock, which counts as no answer.
class server_probe final : public shell::server_probe {
 public:
  explicit server_probe(std::shared_ptr<detail::clock_state> st);
  [[nodiscard]] bool answers(const url::url& address, std::chrono::steady_clock::time_point deadline) override;
  // --- script (any thread) ---
  void answer(bool answered);  // the next probe's outcome
  // --- records (any thread) ---
  std::vector<url::url> asked() const;  // every probe's address, in order
  int in_flight() const;                // probes waiting now
  int most_in_flight() const;           // the most that ever waited at once
  // When each probe started and ended, on the test's clock.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> spans() const;

 private:
  std::shared_ptr<detail::clock_state> st_;
  // Guarded by st_->mu.
  std::deque<bool> answers_;
  std::vector<url::url> asked_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> spans_;
  int in_flight_ = 0, most_in_flight_ = 0;
};

// The outcome of one command call made "from a page".
class call_result {
 public:
  bool settled() const;
  bool resolved() const;
  nlohmann::json value() const;  // resolved value
  std::string error() const;     // rejection message

 private:
  friend class app;
  friend class responder_impl;
  mutable std::mutex mu_;
  bool settled_ = false, resolved_ = false;
  nlohmann::json value_;
  std::string error_;
};

struct options {
  std::optional<std::filesystem::path> config_dir;
  // The desktop's monitors (physical pixels), and where a new window that asks for no place
  // lands.
  std::vector<monitor> monitors{monitor{{0, 0}, {1920, 1080}, 1.0}};
  struct position placement{0, 0};
  std::optional<std::filesystem::path> documents_dir;
  std::vector<std::string> args{"Norvel"};
  std::string pages_url = "http://127.0.0.1:41234/";
};

class app final : public shell::app {
 public:
  app(builder b, context ctx, options o = {});
  ~app() override;

  // Builds the app: the window-state store (when the builder asks for one) loads its file here.
  // --- shell::app ---
  const context& ctx() const override { return ctx_; }
  const std::vector<std::string>& args() const override { return opts_.args; }
  [[nodiscard]] result<window_ref> create_window(window_options options) override;
  std::vector<window_ref> windows() override;
  window_ref get_window(std::string_view label) override;
  bool on_main_thread() const override;
  [[nodiscard]] result<void> post(std::function<void()> fn) override;
  [[nodiscard]] result<void> run_on_main(std::function<void()> fn) override;
  [[nodiscard]] result<void> add_capability(const acl::capability& cap) override;
  [[nodiscard]] std::optional<std::filesystem::path> config_dir() override { return opts_.config_dir; }
  [[nodiscard]] std::optional<std::filesystem::path> documents_dir() override { return opts_.documents_dir; }
  const url::url& pages_url() const override { return pages_url_; }
  shell::task_runtime& tasks() override { return tasks_; }
  shell::system_opener& opener() override { return opener_; }
  shell::notifier& notifications() override { return notifier_; }
  shell::server_probe& probe() override { return probe_; }
  shell::update_client& updater() override { return updater_; }
  [[nodiscard]] result<void> save_window_state(std::uint32_t flags) override;
  void exit(int code) override;

  // --- controls (main thread) ---
  [[nodiscard]] result<void> run_setup();  // calls the setup hook
  void second_instance(std::vector<std::string> args, std::string cwd);
  void fire_run_event(run_event e, const run_event_hook& hook);
  // A command call from `page` in window `w`, through the dispatch the real shell uses (`page`
  // nullopt: a frame of opaque origin). `args_text` is the arguments' JSON text as a page sends it.
  std::shared_ptr<call_result> invoke_from_page(const window_ref& w, const std::string& command,
                                                std::string args_text, std::optional<url::url> page);
  std::shared_ptr<call_result> invoke_from_page(const window_ref& w, const std::string& command,
                                                const nlohmann::json& args, const url::url& page);
  // Runs the closures posted to the main thread so far (and those they post); returns how many.
  int pump();
  // Pumps until `pred` holds or `limit` (real time) passes; true when it held.
  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void fail_create_window(bool failing);
  // Windows built from now on start with operation `o` failing.
  void fail_on_new_windows(op o, bool failing = true);
  void fail_post(bool failing);
  void fail_save_window_state(bool failing);
  void fail_add_capability(bool failing);
  void end_loop();  // every later post and window request fails with loop_ended
  void set_monitors(std::vector<monitor> monitors);

  // --- records ---
  std::vector<window_options> created() const;  // options of every window built, in order
  std::shared_ptr<window> fake_window(std::string_view label);
  std::vector<std::uint32_t> window_state_saves() const;
  // The shell's window-state store (null when the builder asked for none).
  const window_state::store* window_state_store() const { return window_state_.get(); }
  std::optional<int> exit_code() const;
  acl::table acl_table() const { return dispatch_.table(); }
  fake::task_runtime& fake_tasks() { return tasks_; }
  fake::opener& fake_opener() { return opener_; }
  fake::notifier& fake_notifier() { return notifier_; }
  fake::server_probe& fake_probe() { return probe_; }
  fake::updater& fake_updater() { return updater_; }

 protected:
  void* state_by_type(std::type_index type) override;

 private:
  std::shared_ptr<detail::core> core_;
  builder builder_;
  context ctx_;
  options opts_;
  url::url pages_url_;
  fake::task_runtime tasks_;
  fake::opener opener_;
  fake::notifier notifier_;
  invoke_dispatcher dispatch_;
  fake::updater updater_;
  fake::server_probe probe_;
  bool fail_create_ = false, fail_save_ = false, fail_capability_ = false;
  std::set<op> new_window_failures_;
  std::vector<window_options> created_;
  std::vector<std::uint32_t> saves_;
  std::optional<int> exit_code_;
  std::shared_ptr<window_state::store> window_state_;  // when the builder asks for one
};

}  // namespace norvel::shell::fake
