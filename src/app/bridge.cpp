#include "norvel/app/bridge.hpp"

#include "norvel/app/commands.hpp"

namespace norvel {

namespace {

// The bridge script is one arrow function, called at once: it leaves only window.norvelDesktop
// and the emit function. Between its head and its tail stand the methods of
// window.norvelDesktop, one per command (each followed by its change listener, if any).
constexpr std::string_view SCRIPT_HEAD = R"js((() => {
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
)js";
constexpr std::string_view SCRIPT_TAIL = R"js(  };
})();
)js";
constexpr std::string_view METHOD_INDENT = "    ";

constexpr const char* NO_WINDOW = "the calling web view belongs to no window";

// `name: (params) => invoke("command", { params }),` or with send for a fire-and-forget command;
// then the change listener on a line of its own.
void append_methods(std::string& script, const command& c) {
  const auto& m = c.page;
  script += METHOD_INDENT;
  script.append(m.name).append(": (").append(m.params).append(") => ");
  script += m.reply == page_reply::answers ? "invoke" : "send";
  script.append("(\"").append(c.name).append("\"");
  if (!m.params.empty()) script.append(", { ").append(m.params).append(" }");
  script += "),\n";
  if (!m.listener.empty()) {
    script += METHOD_INDENT;
    script.append(m.listener).append(",\n");
  }
}

std::string make_bridge_script() {
  std::string script(SCRIPT_HEAD);
  for (const auto& c : commands()) append_methods(script, c);
  script += SCRIPT_TAIL;
  return script;
}

}  // namespace

std::string_view bridge_script() {
  static const std::string script = make_bridge_script();
  return script;
}

bool dispatch_command(shell::app& app, shell::invoke call) {
  const command* c = find_command(call.command);
  if (!c) return false;
  if (!call.reply) return true;  // nobody to answer: nothing to do
  if (c->needs_window && !call.window) {
    call.reply->reject(NO_WINDOW);
    return true;
  }
  c->handle(app, call);
  return true;
}

}  // namespace norvel
