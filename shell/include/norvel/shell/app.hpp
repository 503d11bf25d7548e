// The application as the shell runs it: the builder with its registered parts, the application
// handle that hooks, commands and tasks hold, the invoke bridge's call record, the task runtime,
// the system opener, notifications, the server probe and the update client. Unless stated
// otherwise, any thread may call `app`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvel/shell/acl.hpp"
#include "norvel/shell/context.hpp"
#include "norvel/shell/result.hpp"
#include "norvel/shell/updater.hpp"
#include "norvel/shell/window.hpp"

namespace norvel::shell {

class app;

// Settles the page's promise of one command call. Any thread; the first settle wins. A call that
// is dropped unsettled is rejected when the last copy of the responder goes away.
class responder {
 public:
  virtual ~responder() = default;
  virtual void resolve(nlohmann::json value) = 0;
  virtual void reject(std::string message) = 0;
};

// One command call from a page, after the access-control check granted it.
struct invoke {
  std::string command;
  window_ref window;  // the calling window (null when the web view belongs to none)
  nlohmann::json args;
  std::shared_ptr<responder> reply;
};

enum class run_event { ready, exit_requested, exit };

// A one-shot notification with a stored permit: a notify with nobody waiting is kept (one permit
// at most) and the next wait returns at once.
class notify {
 public:
  virtual ~notify() = default;
  virtual void notify_one() = 0;
  // True when woken, false when the deadline passed or `stop` was requested.
  [[nodiscard]] virtual bool wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) = 0;
};

// Worker threads for the application's tasks, with a clock (tests may drive it).
class task_runtime {
 public:
  virtual ~task_runtime() = default;
  virtual void spawn(std::function<void()> task) = 0;  // detached
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Sleeps until `deadline`; false when `stop` was requested first.
  [[nodiscard]] virtual bool sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) = 0;
  virtual std::shared_ptr<notify> make_notify() = 0;
};

// The desktop's default handlers.
class system_opener {
 public:
  virtual ~system_opener() = default;
  [[nodiscard]] virtual result<void> open_url(const std::string& address) = 0;
  [[nodiscard]] virtual result<void> open_path(const std::filesystem::path& file) = 0;    // default application
  [[nodiscard]] virtual result<void> reveal_path(const std::filesystem::path& file) = 0;  // file manager, selected
  [[nodiscard]] virtual result<void> open_startup_settings() = 0;                         // the autostart folder
};

// Whether a server answers: how a page shown in place of an unreachable one finds its way back.
class server_probe {
 public:
  virtual ~server_probe() = default;
  // One HEAD request to `address` (http or https), given up at `deadline` (the task runtime's
  // clock). True when the server answered, whatever the answer: any status, any headers, a
  // redirect (which is not followed). False when no answer came: no connection, a name that does
  // not resolve, a failed TLS handshake, the deadline. Blocks the calling thread; any thread but
  // the main thread.
  [[nodiscard]] virtual bool answers(const url::url& address, std::chrono::steady_clock::time_point deadline) = 0;
};

// Desktop notifications (title, body; a click calls on_click on any thread).
class notifier {
 public:
  virtual ~notifier() = default;
  [[nodiscard]] virtual result<void> show(const std::string& title, const std::string& body,
                                          std::function<void()> on_click) = 0;
};

// The parts of a window's state that the window-state store restores, follows and saves: a bit
// set of these flags.
namespace state_flags {
inline constexpr std::uint32_t size = 1;
inline constexpr std::uint32_t position = 2;
inline constexpr std::uint32_t maximized = 4;
inline constexpr std::uint32_t visible = 8;
inline constexpr std::uint32_t decorations = 16;
inline constexpr std::uint32_t fullscreen = 32;
// Size, position and maximized state, and nothing else.
inline constexpr std::uint32_t geometry = size | position | maximized;
}  // namespace state_flags

// Window-state store settings: which parts of the state it keeps, which windows (by label; an
// empty filter accepts every window) and the file name in the configuration folder.
struct window_state_options {
  std::uint32_t flags = state_flags::geometry;
  std::function<bool(const std::string& label)> label_filter;
  std::string file_name = ".window-state.json";
};

// A component of the shell, set up while the shell is built, in order of registration.
class component {
 public:
  virtual ~component() = default;
  virtual std::string_view name() const = 0;
  [[nodiscard]] virtual result<void> setup(app& a) = 0;
  virtual void on_run_event(app& a, run_event e) { (void)a; (void)e; }
};

using second_instance_hook = std::function<void(app&, std::vector<std::string> args, std::string cwd)>;
using setup_hook = std::function<result<void>(app&)>;
using command_hook = std::function<bool(app&, invoke)>;  // true when handled (the hook settles the call)
using run_event_hook = std::function<void(app&, run_event)>;

// Collects what the application registers before the shell is built.
struct builder {
  std::optional<second_instance_hook> single_instance;
  std::optional<window_state_options> window_state;
  bool updater = false;  // the update client, set up after the window-state store
  std::vector<std::shared_ptr<component>> components;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  setup_hook setup;
  command_hook on_command;
  std::vector<std::string> args;  // the process's command line, the program first

  template <class T>
  builder& manage(std::shared_ptr<T> state) {
    states[std::type_index(typeid(T))] = std::move(state);
    return *this;
  }
};

class app {
 public:
  virtual ~app() = default;

  virtual const context& ctx() const = 0;
  virtual const std::vector<std::string>& args() const = 0;

  // Registered state, found by type. Throws nothing: a missing state is a programming error and
  // aborts.
  template <class T>
  T& state() {
    return *static_cast<T*>(state_by_type(std::type_index(typeid(T))));
  }

  // Main thread: build a window (from another thread the build is posted and awaited).
  [[nodiscard]] virtual result<window_ref> create_window(window_options options) = 0;
  virtual std::vector<window_ref> windows() = 0;
  virtual window_ref get_window(std::string_view label) = 0;

  virtual bool on_main_thread() const = 0;
  // Runs `fn` on the main thread later; fails once the loop has ended.
  [[nodiscard]] virtual result<void> post(std::function<void()> fn) = 0;
  // Runs `fn` on the main thread and waits (at once when already there).
  [[nodiscard]] virtual result<void> run_on_main(std::function<void()> fn) = 0;

  // Adds a capability to the access-control table (main thread, during setup).
  [[nodiscard]] virtual result<void> add_capability(const acl::capability& cap) = 0;

  // $XDG_CONFIG_HOME/<identifier> (else ~/.config/<identifier>); nullopt when unresolvable.
  [[nodiscard]] virtual std::optional<std::filesystem::path> config_dir() = 0;
  // The XDG documents folder; nullopt when unresolvable.
  [[nodiscard]] virtual std::optional<std::filesystem::path> documents_dir() = 0;
  // The local pages origin, e.g. http://127.0.0.1:41234/ (known once the shell is built).
  virtual const url::url& pages_url() const = 0;

  virtual task_runtime& tasks() = 0;
  virtual system_opener& opener() = 0;
  virtual notifier& notifications() = 0;
  virtual server_probe& probe() = 0;
  // The update client (one that fails every operation when none was registered).
  virtual update_client& updater() = 0;

  // Saves the window-state store's records now (flags as in window_state_options): the records
  // of open windows are refreshed first, then the file is replaced. Fails when nothing was
  // written (no store, no configuration folder, a window that cannot be read, a failed write).
  [[nodiscard]] virtual result<void> save_window_state(std::uint32_t flags) = 0;

  // Ends the process with `code` (after the exit run event when the loop runs).
  virtual void exit(int code) = 0;

 protected:
  virtual void* state_by_type(std::type_index type) = 0;
};

}  // namespace norvel::shell
