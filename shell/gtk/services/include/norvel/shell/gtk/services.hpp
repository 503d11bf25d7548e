// Services of the GTK shell: the local pages server, the invoke bridge, the single-instance guard,
// the system opener and the user folders. Thread rules are stated per class below.
#pragma once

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
// Transport: the init script defines `window.__norvelShell` (frozen; non-writable and
// non-configurable on window) whose `invoke(command, args)` POSTs `JSON.stringify(args)` (`{}` when
// args is undefined; a value JSON cannot write rejects the promise before anything is sent) with
// fetch to `norvel-ipc://localhost/<command, percent-encoded>` carrying the header
// `X-Norvel-Key: <per-process random key>`. The key travels in a header, not in the address, so
// that a page which gets hold of a Response cannot read it from Response.url. WebKitGTK 2.50 sends
// no CORS preflight to a custom scheme's handler (measured); should an OPTIONS request come, it is
// answered with the CORS grants for the POST and runs nothing. Only a POST that carries the right
// key reaches `on_call`, so forms, frames and images pointed at the scheme are refused. The scheme
// is registered secure and CORS-enabled; every answer carries `Access-Control-Allow-Origin`
// echoing the caller's Origin.
// A 200 answer resolves the promise with its JSON body; any other status rejects it with an Error
// whose message is the answer's text. The fetch sends the full page address as its Referer
// (referrer policy "unsafe-url"), so the handler learns the calling document, not only its origin.
//
// Answers: wrong or missing key, or a method other than POST → 403 without calling `on_call`; a
// body that is not JSON → 400; a command name that does not decode → 400. Otherwise `on_call` runs
// on the main thread with the calling web view, the command, the arguments and the calling page:
// the Referer when present and of the same origin as the Origin header, else the Origin's
// serialization followed by "/" (nullopt when the Origin is "null" or missing). Its `reply`
// settles the request from any thread: resolve → 200 with the JSON value; reject → 500 with the
// message as text. A reply dropped unsettled rejects ("command <name> was dropped without an
// answer").
//
// Create on the main thread, once per web context, before any web view of the context loads.
class invoke_bridge {
 public:
  struct call {
    WebKitWebView* view = nullptr;  // the calling web view (null when the engine names none)
    std::string command;
    nlohmann::json args;
    std::optional<url::url> page;
    std::shared_ptr<shell::responder> reply;
  };

  static constexpr const char* scheme = "norvel-ipc";
  static constexpr const char* key_header = "X-Norvel-Key";

  static std::unique_ptr<invoke_bridge> create(WebKitWebContext* context, std::function<void(call)> on_call);
  ~invoke_bridge();
  invoke_bridge(const invoke_bridge&) = delete;
  invoke_bridge& operator=(const invoke_bridge&) = delete;

  // The script that defines `window.__norvelShell`; to be added as the first user script of every
  // web view of the context (all frames, document start). Any thread.
  const std::string& init_script() const;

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
// Acquire on the main thread; `on_second_instance` runs on the main thread (posted to the default
// main context), once per second start.
class single_instance {
 public:
  using callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

  [[nodiscard]] static result<std::unique_ptr<single_instance>> acquire(const std::string& identifier,
                                                                          const std::vector<std::string>& args,
                                                                          const std::string& cwd,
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
  // Opens an address with the default handler of its scheme.
  result<void> open_url(const std::string& address) override;
  // Opens an existing file with its default application (errc::not_found when it is missing).
  result<void> open_path(const std::filesystem::path& file) override;
  // Shows the file selected in the file manager (org.freedesktop.FileManager1.ShowItems); when
  // that service does not answer, opens the file's folder.
  result<void> reveal_path(const std::filesystem::path& file) override;
  // Opens the user's autostart folder ($XDG_CONFIG_HOME/autostart), created when missing.
  result<void> open_startup_settings() override;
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
