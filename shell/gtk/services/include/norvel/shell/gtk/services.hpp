// Services of the GTK shell: the local pages server, the invoke bridge, the single-instance guard,
// the system opener, the server probe and the user folders. Thread rules are stated per class
// below.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "norvel/shell/app.hpp"
#include "norvel/shell/context.hpp"
#include "norvel/shell/gtk/main_loop.hpp"
#include "norvel/shell/result.hpp"
#include "norvel/url/url.hpp"

namespace norvel::shell::gtk::services {

// The local pages origin: a loopback HTTP server on 127.0.0.1 with a port chosen by the system.
// GET and HEAD of the asset table's keys (the query is ignored) answer the asset with its content
// type; any other path answers 404, any other method 405. Start it on the main thread; it serves
// from the default main context, so it answers while that context's loop runs.
class pages_server {
 public:
  [[nodiscard]] static result<std::unique_ptr<pages_server>> start(std::shared_ptr<const asset_table> assets);
  ~pages_server();
  pages_server(const pages_server&) = delete;
  pages_server& operator=(const pages_server&) = delete;

  // e.g. http://127.0.0.1:41234/ ; any thread.
  const url::url& origin() const { return origin_; }

 private:
  struct impl;
  pages_server(std::unique_ptr<impl> p, url::url origin);
  std::unique_ptr<impl> impl_;
  url::url origin_;
};

// The invoke bridge between page script and the shell's commands.
//
// Transport: the shell's web process extension (shell/gtk/web_extension), which WebKit loads
// into every web process of the context, defines in every document of every frame, before any
// page script runs, the frozen `window.__norvelShell` with `invoke(command, args)`. `invoke`
// writes `args` with JSON.stringify (`{}` when undefined; a value JSON cannot write rejects at
// once) and hands command and text to a native function of the extension, which knows its frame
// from the engine: it adds the frame's address and origin (read in a script world of its own;
// "null" for a sandboxed frame) and sends a user message to the frame's web view. No page request
// is made, so the page's Content-Security-Policy does not govern the bridge, and no secret exists
// that page script could observe. Arguments above 1 MiB are refused in the page already.
//
// `on_call` runs on the main thread with the calling web view (as the engine routes the message),
// the command, the arguments' JSON text unparsed, and the calling page: the frame's address when
// it has the frame's origin, else that origin followed by "/"; nullopt for an opaque origin. Its
// `reply` settles the call from any thread: resolve fulfils the page's promise with the JSON
// value, reject rejects it with an Error whose message is the text. A reply dropped unsettled
// rejects ("command <name> was dropped without an answer"). A reply settled on the main thread
// is sent at once, one settled elsewhere through `loop`; none is sent once the loop has ended.
//
// Create on the main thread, once per web context, before any web process starts; attach every
// web view of the context.
class invoke_bridge {
 public:
  struct call {
    WebKitWebView* view = nullptr;  // the calling web view
    std::string command;
    std::string_view args;  // JSON text as the page sent it, in the message: valid during on_call
    std::optional<url::url> page;
    std::shared_ptr<shell::responder> reply;
  };

  // Points `context` at the extension's folder; errc::not_found when the module is missing (see
  // extension_dir).
  [[nodiscard]] static result<std::unique_ptr<invoke_bridge>> create(main_loop& loop, WebKitWebContext* context,
                                                                     std::function<void(call)> on_call);
  ~invoke_bridge();
  invoke_bridge(const invoke_bridge&) = delete;
  invoke_bridge& operator=(const invoke_bridge&) = delete;

  // Main thread: routes the calls of `view`'s documents to `on_call`, for the life of the view.
  void attach(WebKitWebView* view);

  // Main thread: runs `script` in the main frame's current document of `view`, in the page's own
  // script world, through the extension; nothing waits for it, and an exception it throws is
  // dropped. Text that is not valid UTF-8 is made valid first.
  static void run_script(WebKitWebView* view, std::string_view script);

  // The folders that may hold the extension module, in the order they are tried, for an
  // executable in `exe_dir`: "web-extension" beside it, "../lib/norvel/web-extension" from it (an
  // installed program) and, only when `exe_dir` lies inside `build_tree` (a program of the build,
  // which has no installed tree), the build's own output folder `build_output`. An installed
  // program never falls back on the build it came from. Paths are compared as given (pass
  // canonical ones). Any thread.
  static std::vector<std::filesystem::path> extension_dirs(const std::filesystem::path& exe_dir,
                                                           const std::filesystem::path& build_tree,
                                                           const std::filesystem::path& build_output);

  // The first folder of extension_dirs for this executable and the build it came from that holds
  // the module; when none does, errc::not_found with a message that names the folders looked in.
  // Any thread.
  [[nodiscard]] static result<std::filesystem::path> extension_dir();

 private:
  struct impl;
  explicit invoke_bridge(std::shared_ptr<impl> p);
  std::shared_ptr<impl> impl_;
};

// The single-instance guard, scoped to the user's login session: a well-known name derived from
// the identifier on the D-Bus session bus (so two sessions of one user, or two private buses on
// one machine, never meet). The first process owns the name and serves a HandOver method; a later
// one checks that the owner runs under its own user id, hands over its arguments and working
// folder and waits (about two seconds at most) for the answer. The owner refuses callers of
// another user (the bus's GetConnectionUnixUser). Without a reachable session bus, or when
// another user's process holds the name, the process runs unguarded and says so on stderr.
// Acquire on the main thread; `on_second_instance` runs on the main thread (posted through
// `loop`), once per second start.
class single_instance {
 public:
  using callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

  [[nodiscard]] static result<std::unique_ptr<single_instance>> acquire(const std::string& identifier,
                                                                        const std::vector<std::string>& args,
                                                                        const std::string& cwd, main_loop& loop,
                                                                        callback on_second_instance);
  ~single_instance();
  single_instance(const single_instance&) = delete;
  single_instance& operator=(const single_instance&) = delete;

  // False in a process that found a running instance: its arguments were handed over (or the
  // wait ran out) and the caller exits with code 0.
  bool is_primary() const { return primary_; }

 private:
  struct impl;
  single_instance(bool primary, std::unique_ptr<impl> p);
  bool primary_;
  std::unique_ptr<impl> impl_;
};

// $XDG_CONFIG_HOME/<identifier>, else $HOME/.config/<identifier> (only absolute values count);
// nullopt when neither variable is usable or the identifier is not a plain folder name. Creates
// nothing. Any thread.
[[nodiscard]] std::optional<std::filesystem::path> config_dir(const std::string& identifier);

// The XDG documents folder: XDG_DOCUMENTS_DIR of user-dirs.dirs in the configuration folder, else
// $HOME/Documents; nullopt when unresolvable. Creates nothing. Any thread.
[[nodiscard]] std::optional<std::filesystem::path> documents_dir();

// The desktop's default handlers through GIO and the file manager's D-Bus interface. Any thread.
class gio_opener : public shell::system_opener {
 public:
  // `not_inherited`: environment variables of this process that the applications it starts do
  // not inherit (those the shell set for its own child processes only).
  explicit gio_opener(std::vector<std::string> not_inherited = {}) : not_inherited_(std::move(not_inherited)) {}

  // Opens an address with the default handler of its scheme.
  result<void> open_url(const std::string& address) override;
  // Opens an existing file with its default application (errc::not_found when it is missing).
  result<void> open_path(const std::filesystem::path& file) override;
  // Shows the file selected in the file manager (org.freedesktop.FileManager1.ShowItems); when
  // that service does not answer, opens the file's folder.
  result<void> reveal_path(const std::filesystem::path& file) override;
  // Opens the user's autostart folder ($XDG_CONFIG_HOME/autostart), created when missing.
  result<void> open_startup_settings() override;

 private:
  // Starts the default handler of an address.
  [[nodiscard]] result<void> launch_default(const std::string& uri) const;

  std::vector<std::string> not_inherited_;
};

// The server probe over libsoup, the HTTP stack of the web engine itself (the same proxy settings
// and certificate authorities): each call makes its own session on a main context of its own, so
// it never touches the thread's or the main thread's loop. Any thread.
class soup_probe : public shell::server_probe {
 public:
  bool answers(const url::url& address, std::chrono::steady_clock::time_point deadline) override;
};

// Desktop notifications through org.freedesktop.Notifications on the session bus (GDBus): the
// title and body, the default action (a click on the notification), `desktop_entry` as the
// application icon and the desktop-entry hint, `app_name` as the sending application. A click
// calls the notification's `on_click` once, on the thread of the default main context.
// `show` blocks its caller until the server answers (a few seconds at most); any thread without a
// thread-default main context of its own may call it. A missing service or a refused call is an
// error value.
class dbus_notifier : public shell::notifier {
 public:
  dbus_notifier(std::string app_name, std::string desktop_entry);
  ~dbus_notifier() override;
  dbus_notifier(const dbus_notifier&) = delete;
  dbus_notifier& operator=(const dbus_notifier&) = delete;

  [[nodiscard]] result<void> show(const std::string& title, const std::string& body,
                                  std::function<void()> on_click) override;

 private:
  struct impl;
  std::shared_ptr<impl> impl_;
};

}  // namespace norvel::shell::gtk::services
