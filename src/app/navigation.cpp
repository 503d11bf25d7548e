#include "norvel/app/navigation.hpp"

#include <string>

#include "norvel/app/addresses.hpp"
#include "norvel/app/downloads.hpp"

namespace norvel {

std::atomic<std::uint64_t> POPUP_COUNTER{0};

bool allow_navigation(shell::app& app, const url::url& address) {
  if (same_origin(address, DASHBOARD_URL())) return true;
  if (same_origin(address, PAGES_URL())) return true;
  if (address.href() == "about:blank") return true;
  const auto scheme = address.scheme();
  if (scheme == "mailto" || scheme == "https" || scheme == "http") {
    (void)app.opener().open_url(address.href());
    return false;
  }
  return false;
}

shell::new_window_response handle_new_window(shell::app& app, const url::url& address,
                                             const shell::new_window_features& features) {
  if (!allow_navigation(app, address)) return shell::new_window_response::deny();
  const auto number = POPUP_COUNTER.fetch_add(1);
  shell::window_options o;
  o.label = "popup-" + std::to_string(number);
  o.url = shell::webview_url{shell::webview_url::kind::external, "about:blank"};
  install_webview_handlers(o, app);
  if (features.position) o.position = *features.position;
  if (features.size) o.inner_size = *features.size;
  o.opener = features.opener;
  o.title = app.ctx().config.product_name.empty() ? "Norvel" : app.ctx().config.product_name;
  o.theme = shell::theme::dark;
  o.browser_keys = true;
  auto built = app.create_window(std::move(o));
  if (!built) return shell::new_window_response::deny();
  return shell::new_window_response::with(*built);
}

shell::permission_state deny_permission_request(shell::window&, shell::permission_kind) {
  return shell::permission_state::deny;
}

void install_webview_handlers(shell::window_options& options, shell::app& app) {
  options.on_navigation = [&app](const url::url& address) { return allow_navigation(app, address); };
  options.on_new_window = [&app](const url::url& address, const shell::new_window_features& f) {
    return handle_new_window(app, address, f);
  };
  options.on_download = [&app](shell::window& view, shell::download_event& event) {
    return handle_download_shim(app, view, event);
  };
  options.on_permission_request = deny_permission_request;
}

}  // namespace norvel
