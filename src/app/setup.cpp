#include "norvel/app/setup.hpp"

#include <unistd.h>

#include "norvel/app/addresses.hpp"
#include "norvel/app/commands.hpp"
#include "norvel/app/last_path.hpp"
#include "norvel/app/main_window.hpp"
#include "norvel/app/update.hpp"

namespace norvel {

namespace {

// Lists the allow- permission of every command with this grant, in the table's order.
void add_permissions(shell::acl::capability& cap, command_grant grant) {
  for (const auto& c : commands())
    if (c.grant == grant) cap.permissions.push_back(permission_identifier("allow", c.name));
}

// Removes the marker; true exactly when the removal succeeded.
bool take_marker(shell::app& app) {
  auto marker = config_file_path(app, SHOW_AFTER_UPDATE);
  if (!marker) return false;
  return ::unlink(marker->c_str()) == 0;
}

}  // namespace

shell::acl::capability with_main_window(shell::acl::capability cap) {
  cap.windows.emplace_back("main");
  return cap;
}

shell::acl::capability dashboard_capability(const url::url& dashboard) {
  shell::acl::capability cap;
  cap.identifier = "dashboard";
  cap.local = false;
  cap.remote_urls = std::vector<std::string>{origin_text(dashboard) + "/*"};
  cap = with_main_window(std::move(cap));
  add_permissions(cap, command_grant::dashboard_and_pages);
  add_permissions(cap, command_grant::dashboard_only);
  return cap;
}

shell::acl::capability pages_capability() {
  shell::acl::capability cap;
  cap.identifier = "pages";
  cap = with_main_window(std::move(cap));
  add_permissions(cap, command_grant::dashboard_and_pages);
  return cap;
}

bool has_hidden_switch(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--hidden") return true;
  return false;
}

shell::window_options splash_window_options() {
  shell::window_options o;
  o.label = "splash";
  o.url = shell::webview_url::local("splash.html");
  o.title = "Norvel";
  o.inner_size = shell::size{280, 280};
  o.resizable = false;
  o.decorations = false;
  o.background_color = shell::color{10, 10, 10, 255};
  o.webview_background = shell::color{10, 10, 10, 255};
  o.theme = shell::theme::dark;
  o.center = true;
  // A static status page: the dashboard's window is the only one that sets up the GPU compositor.
  o.gpu_compositing = false;
  return o;
}

shell::result<void> setup_app(shell::app& app) {
  (void)init_pages_url(app.pages_url());
  const auto& dashboard = DASHBOARD_URL();

  if (auto r = app.add_capability(dashboard_capability(dashboard)); !r) return r;
  if (auto r = app.add_capability(pages_capability()); !r) return r;

  const bool marker = take_marker(app);
  const bool hidden = has_hidden_switch(app.args()) && !marker;

  if (hidden) {
    auto main = create_main_window(app, true);
    if (!main) return tl::unexpected(main.error());
    app.tasks().spawn([&app] { background_update(app); });
  } else {
    auto splash_loaded = app.tasks().make_notify();
    auto options = splash_window_options();
    options.on_page_load = [splash_loaded](shell::window&, const shell::page_load_event& ev) {
      on_splash_loaded(splash_loaded, ev);
    };
    auto splash = app.create_window(std::move(options));
    if (!splash) return tl::unexpected(splash.error());
    app.tasks().spawn([&app, splash = *splash, splash_loaded] { startup_update(app, splash, splash_loaded); });
  }
  app.tasks().spawn([&app] { update_loop(app); });
  return {};
}

}  // namespace norvel
