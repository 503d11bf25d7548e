#include "norvel/app/main_window.hpp"

#include <cstdio>

#include "norvel/app/bridge.hpp"
#include "norvel/app/desktop.hpp"
#include "norvel/app/last_path.hpp"
#include "norvel/app/navigation.hpp"
#include "norvel/app/offline.hpp"

namespace norvel {

std::string major_version(const std::optional<std::string>& engine_version) {
  if (!engine_version) return std::string(FALLBACK_MAJOR_VERSION);
  return engine_version->substr(0, engine_version->find('.'));
}

std::string main_user_agent(std::string_view major) {
  std::string ua = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/";
  ua += major;
  ua += ".0.0.0 Safari/537.36 Edg/";
  ua += major;
  ua += ".0.0.0 NorvelDesktop";
  return ua;
}

shell::window_options main_window_options(shell::app& app, bool hidden, std::optional<url::url> start) {
  shell::window_options o;
  o.label = "main";
  o.url = shell::webview_url::external(start ? *start : load_last_path(app));
  install_webview_handlers(o, app);
  o.title = app.ctx().config.product_name.empty() ? "Norvel" : app.ctx().config.product_name;
  o.inner_size = shell::size{1400, 900};
  o.min_inner_size = shell::size{810, 510};
  o.visible = !hidden;
  o.transparent = true;
  o.decorations = false;
  o.theme = shell::theme::dark;
  // A frameless window has no reload button: the page can always be reloaded from the keyboard.
  o.browser_keys = true;
  // The web engine's version cannot be read here, so the major version is the fallback.
  o.user_agent = main_user_agent(major_version(std::nullopt));
  o.webview_background = shell::color{0, 0, 0, 0};
  o.initialization_scripts = {std::string(bridge_script())};
  o.on_page_load = [&app](shell::window& view, const shell::page_load_event& ev) { on_main_page_load(app, view, ev); };
  return o;
}

shell::result<shell::window_ref> create_main_window(shell::app& app, bool hidden, std::optional<url::url> start) {
  auto built = app.create_window(main_window_options(app, hidden, std::move(start)));
  if (!built) return built;
  shell::window_ref w = *built;
  app.state<Desktop>().main_window_made = true;
  if (hidden) {
    if (auto r = w->minimize(); !r) return tl::unexpected(r.error());
    if (auto r = w->show(); !r) return tl::unexpected(r.error());
  }
  (void)app.run_on_main([&app, w] { watch_navigation_errors(app, w); });
  auto maximized = w->is_maximized();
  if (!maximized) return tl::unexpected(maximized.error());
  // The listener holds the window only weakly: the window owns its listeners.
  auto kept = std::make_shared<std::atomic<bool>>(*maximized);
  std::weak_ptr<shell::window> weak = w;
  w->on_window_event([&app, weak, kept](const shell::window_event& ev) {
    if (auto main = weak.lock()) on_main_window_event(app, ev, main, *kept);
  });
  return w;
}

shell::window_ref main_window_or_again(shell::app& app, std::optional<url::url> start) {
  if (auto main = app.get_window("main")) return main;
  if (!app.state<Desktop>().main_window_made) return nullptr;
  auto made = create_main_window(app, false, std::move(start));
  return made ? *made : nullptr;
}

void on_main_page_load(shell::app& app, shell::window& view, const shell::page_load_event& ev) {
  if (ev.event != shell::page_load_event::kind::finished) return;
  const auto path = ev.address.pathname();
  bool excluded = false;
  for (auto p : EXCLUDED_PATHS) {
    if (path == p) {
      excluded = true;
      break;
    }
  }
  if (!excluded) return;
  app.state<Desktop>().unread_count.with([](auto& v) { v.reset(); });
  (void)view.set_overlay_icon(std::nullopt);
}

void on_main_window_event(shell::app& app, const shell::window_event& ev, const shell::window_ref& main, std::atomic<bool>& maximized) {
  switch (ev.event) {
    case shell::window_event::kind::resized: {
      const bool now = main->is_maximized().value_or(false);
      const bool before = maximized.exchange(now);
      if (before != now) emit_to_page(*main, "maximized", now);
      break;
    }
    case shell::window_event::kind::close_requested:
      save_last_path(app, *main);
      break;
    default:
      break;
  }
}

std::string script_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string emit_script(std::string_view name, bool value) {
  return "window.__norvelDesktopEmit?.(" + script_string(name) + ", " + (value ? "true" : "false") + ")";
}

void emit_to_page(shell::window& w, std::string_view name, bool value) { (void)w.eval(emit_script(name, value)); }

}  // namespace norvel
