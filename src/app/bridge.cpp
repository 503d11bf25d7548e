#include "norvel/app/bridge.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "norvel/app/desktop.hpp"
#include "norvel/app/last_path.hpp"
#include "norvel/app/update.hpp"

namespace norvel {

namespace {

// One arrow function, called at once: it leaves only window.norvelDesktop and the emit function.
constexpr std::string_view BRIDGE_SCRIPT = R"js((() => {
  if (window.norvelDesktop) return;
  const invoke = (command, args) => window.__norvelShell.invoke(command, args);
  const send = (command, args) => {
    invoke(command, args).catch(() => {});
  };
  const listeners = { "maximized": [], "update-ready": [] };
  Object.defineProperty(window, "__norvelDesktopEmit", {
    value: (name, value) => {
      const list = Object.prototype.hasOwnProperty.call(listeners, name) ? listeners[name] : undefined;
      if (!list) return;
      for (const callback of list) callback(value);
    },
  });
  window.norvelDesktop = {
    setUnread: (count, href) => send("set_unread", { count, href }),
    updateReady: () => invoke("update_ready"),
    onUpdateReady: (callback) => listeners["update-ready"].push(() => callback()),
    restartToUpdate: () => send("restart_to_update"),
    appVersion: () => invoke("app_version"),
    openStartupSettings: () => send("open_startup_settings"),
    minimizeWindow: () => send("minimize_window"),
    toggleMaximizeWindow: () => send("toggle_maximize_window"),
    closeWindow: () => send("close_window"),
    isMaximized: () => invoke("is_maximized"),
    onMaximizedChange: (callback) => listeners["maximized"].push(callback),
  };
})();
)js";

constexpr const char* NO_WINDOW = "the calling web view belongs to no window";

void restart_to_update(shell::app& app, shell::window& calling, Desktop& desktop) {
  auto taken = desktop.pending_update.with([](auto& v) {
    std::optional<PendingUpdate> out = std::move(v);
    v.reset();
    return out;
  });
  if (!taken) return;
  save_last_path(app, calling);
  (void)app.save_window_state(shell::state_flags::geometry);
  if (install_update(app, *taken)) return;
  // Kept for a later restart or the exit; an update stored meanwhile is newer and stays.
  desktop.pending_update.with([&](auto& v) {
    if (!v) v = std::move(taken);
  });
}

}  // namespace

std::string_view bridge_script() { return BRIDGE_SCRIPT; }

tl::expected<unread_report, std::string> parse_unread_args(const nlohmann::json& args) {
  if (!args.is_object()) return tl::unexpected(std::string("invalid args for command set_unread: expected an object"));
  auto count = args.find("count");
  if (count == args.end()) return tl::unexpected(std::string("invalid args `count` for command set_unread: missing"));
  unread_report r;
  if (count->is_number_unsigned()) {
    auto v = count->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max())
      return tl::unexpected(std::string("invalid args `count` for command set_unread: out of range"));
    r.count = static_cast<std::uint32_t>(v);
  } else if (count->is_number_integer()) {
    auto v = count->get<std::int64_t>();
    if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
      return tl::unexpected(std::string("invalid args `count` for command set_unread: out of range"));
    r.count = static_cast<std::uint32_t>(v);
  } else {
    return tl::unexpected(std::string("invalid args `count` for command set_unread: expected an unsigned 32-bit integer"));
  }
  auto href = args.find("href");
  if (href == args.end()) return tl::unexpected(std::string("invalid args `href` for command set_unread: missing"));
  if (!href->is_string()) return tl::unexpected(std::string("invalid args `href` for command set_unread: expected a string"));
  r.href = href->get<std::string>();
  return r;
}

bool dispatch_command(shell::app& app, shell::invoke call) {
  const std::string& name = call.command;
  static constexpr std::string_view COMMANDS[] = {"set_unread",   "update_ready",         "restart_to_update",
                                                  "app_version",  "open_startup_settings", "minimize_window",
                                                  "toggle_maximize_window", "close_window", "is_maximized"};
  if (std::find(std::begin(COMMANDS), std::end(COMMANDS), name) == std::end(COMMANDS)) return false;
  if (!call.reply) return true;  // nobody to answer: nothing to do
  auto& reply = *call.reply;

  if (name == "set_unread") {
    if (!call.window) {
      reply.reject(NO_WINDOW);
      return true;
    }
    auto report = parse_unread_args(call.args);
    if (!report) {
      reply.reject(report.error());
      return true;
    }
    app.tasks().spawn([&app, window = call.window, report = *report, responder = call.reply] {
      set_unread(app, window, report);
      responder->resolve(nullptr);
    });
    return true;
  }
  if (name == "update_ready") {
    reply.resolve(app.state<Desktop>().pending_update.with([](auto& v) { return v.has_value(); }));
    return true;
  }
  if (name == "app_version") {
    reply.resolve(app.ctx().package.version.to_string());
    return true;
  }
  if (name == "open_startup_settings") {
    (void)app.opener().open_startup_settings();
    reply.resolve(nullptr);
    return true;
  }
  if (name == "restart_to_update" || name == "minimize_window" || name == "toggle_maximize_window" ||
      name == "close_window" || name == "is_maximized") {
    if (!call.window) {
      reply.reject(NO_WINDOW);
      return true;
    }
    auto& w = *call.window;
    if (name == "restart_to_update") {
      restart_to_update(app, w, app.state<Desktop>());
      reply.resolve(nullptr);
    } else if (name == "minimize_window") {
      (void)w.minimize();
      reply.resolve(nullptr);
    } else if (name == "toggle_maximize_window") {
      if (w.is_maximized().value_or(false))
        (void)w.unmaximize();
      else
        (void)w.maximize();
      reply.resolve(nullptr);
    } else if (name == "close_window") {
      (void)w.close();
      reply.resolve(nullptr);
    } else {
      reply.resolve(w.is_maximized().value_or(false));
    }
    return true;
  }
  return false;
}

}  // namespace norvel
