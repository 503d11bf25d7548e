#include "norvel/app/commands.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "norvel/app/desktop.hpp"
#include "norvel/app/last_path.hpp"
#include "norvel/app/update.hpp"

namespace norvel {

namespace {

void set_unread_command(shell::app& app, shell::invoke& call) {
  auto report = parse_unread_args(call.args);
  if (!report) {
    call.reply->reject(report.error());
    return;
  }
  app.tasks().spawn([&app, window = call.window, report = *report, responder = call.reply] {
    set_unread(app, window, report);
    responder->resolve(nullptr);
  });
}

void update_ready_command(shell::app& app, shell::invoke& call) {
  call.reply->resolve(app.state<Desktop>().pending_update.with([](auto& v) { return v.has_value(); }));
}

void restart_to_update_command(shell::app& app, shell::invoke& call) {
  auto& desktop = app.state<Desktop>();
  auto taken = desktop.pending_update.with([](auto& v) {
    std::optional<PendingUpdate> out = std::move(v);
    v.reset();
    return out;
  });
  if (taken) {
    save_last_path(app, *call.window);
    (void)app.save_window_state(shell::state_flags::geometry);  // the restart goes ahead without it
    if (!install_update(app, *taken)) {
      // Kept for a later restart or the exit; an update stored meanwhile is newer and stays.
      desktop.pending_update.with([&](auto& v) {
        if (!v) v = std::move(taken);
      });
    }
  }
  call.reply->resolve(nullptr);
}

void app_version_command(shell::app& app, shell::invoke& call) {
  call.reply->resolve(app.ctx().package.version.to_string());
}

// The commands below answer null whether or not their operation succeeded.

void open_startup_settings_command(shell::app& app, shell::invoke& call) {
  (void)app.opener().open_startup_settings();
  call.reply->resolve(nullptr);
}

void minimize_window_command(shell::app&, shell::invoke& call) {
  (void)call.window->minimize();
  call.reply->resolve(nullptr);
}

// A state that cannot be read counts as not maximized.
void toggle_maximize_window_command(shell::app&, shell::invoke& call) {
  auto& w = *call.window;
  if (w.is_maximized().value_or(false))
    (void)w.unmaximize();
  else
    (void)w.maximize();
  call.reply->resolve(nullptr);
}

void close_window_command(shell::app&, shell::invoke& call) {
  (void)call.window->close();
  call.reply->resolve(nullptr);
}

void is_maximized_command(shell::app&, shell::invoke& call) {
  call.reply->resolve(call.window->is_maximized().value_or(false));
}

constexpr auto ANSWERS = page_reply::answers;
constexpr auto FIRE_AND_FORGET = page_reply::fire_and_forget;
constexpr auto DASHBOARD_AND_PAGES = command_grant::dashboard_and_pages;
constexpr auto DASHBOARD_ONLY = command_grant::dashboard_only;
constexpr bool NEEDS_WINDOW = true;
constexpr bool ANY_CALLER = false;
constexpr std::string_view NO_LISTENER;
constexpr std::string_view ON_UPDATE_READY =
    R"js(onUpdateReady: (callback) => listeners["update-ready"].push(() => callback()))js";
constexpr std::string_view ON_MAXIMIZED_CHANGE =
    R"js(onMaximizedChange: (callback) => listeners["maximized"].push(callback))js";

// Each row: the command, the capabilities that grant it, whether it needs the calling window, its
// handler; then its page method: name, parameters, reply and change listener.
// clang-format off
constexpr command COMMANDS[] = {
    {"set_unread",             DASHBOARD_ONLY,      NEEDS_WINDOW, set_unread_command,
     {"setUnread",             "count, href",       FIRE_AND_FORGET, NO_LISTENER}},
    {"update_ready",           DASHBOARD_ONLY,      ANY_CALLER,   update_ready_command,
     {"updateReady",           "",                  ANSWERS,         ON_UPDATE_READY}},
    {"restart_to_update",      DASHBOARD_ONLY,      NEEDS_WINDOW, restart_to_update_command,
     {"restartToUpdate",       "",                  FIRE_AND_FORGET, NO_LISTENER}},
    {"app_version",            DASHBOARD_ONLY,      ANY_CALLER,   app_version_command,
     {"appVersion",            "",                  ANSWERS,         NO_LISTENER}},
    {"open_startup_settings",  DASHBOARD_ONLY,      ANY_CALLER,   open_startup_settings_command,
     {"openStartupSettings",   "",                  FIRE_AND_FORGET, NO_LISTENER}},
    {"minimize_window",        DASHBOARD_AND_PAGES, NEEDS_WINDOW, minimize_window_command,
     {"minimizeWindow",        "",                  FIRE_AND_FORGET, NO_LISTENER}},
    {"toggle_maximize_window", DASHBOARD_AND_PAGES, NEEDS_WINDOW, toggle_maximize_window_command,
     {"toggleMaximizeWindow",  "",                  FIRE_AND_FORGET, NO_LISTENER}},
    {"close_window",           DASHBOARD_AND_PAGES, NEEDS_WINDOW, close_window_command,
     {"closeWindow",           "",                  FIRE_AND_FORGET, NO_LISTENER}},
    {"is_maximized",           DASHBOARD_AND_PAGES, NEEDS_WINDOW, is_maximized_command,
     {"isMaximized",           "",                  ANSWERS,         ON_MAXIMIZED_CHANGE}},
};
// clang-format on

}  // namespace

std::span<const command> commands() { return COMMANDS; }

const command* find_command(std::string_view name) {
  const auto* found =
      std::find_if(std::begin(COMMANDS), std::end(COMMANDS), [&](const command& c) { return c.name == name; });
  return found == std::end(COMMANDS) ? nullptr : found;
}

std::string permission_identifier(std::string_view kind, std::string_view command) {
  std::string id(kind);
  id += '-';
  for (char c : command) id += (c == '_') ? '-' : c;
  return id;
}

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
    return tl::unexpected(
        std::string("invalid args `count` for command set_unread: expected an unsigned 32-bit integer"));
  }
  auto href = args.find("href");
  if (href == args.end()) return tl::unexpected(std::string("invalid args `href` for command set_unread: missing"));
  if (!href->is_string())
    return tl::unexpected(std::string("invalid args `href` for command set_unread: expected a string"));
  r.href = href->get<std::string>();
  return r;
}

}  // namespace norvel
