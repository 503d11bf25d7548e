#include "norvel/app/offline.hpp"

#include <algorithm>

#include "norvel/app/addresses.hpp"
#include "norvel/app/texts.hpp"

namespace norvel {

void watch_navigation_errors(shell::app& app, const shell::window_ref& main) {
  // The handler reaches the window through the reference the shell passes; holding none of its
  // own keeps the window from owning itself.
  (void)main->on_navigation_completed([&app](shell::window& w, const shell::navigation_completed& ev) {
    on_navigation_completed(app, w.shared_from_this(), ev);
  });
}

bool needs_offline_page(const shell::navigation_completed& ev, const url::url& source) {
  if (ev.is_success) return false;
  if (std::find(IGNORED_WEB_ERRORS.begin(), IGNORED_WEB_ERRORS.end(), ev.web_error_status) != IGNORED_WEB_ERRORS.end())
    return false;
  if (ev.http_status_code != 0) return false;
  if (same_origin(source, PAGES_URL())) return false;
  return true;
}

void on_navigation_completed(shell::app& app, const shell::window_ref& main, const shell::navigation_completed& ev) {
  if (!main) return;
  if (ev.is_success) return;
  auto source = main->url();
  if (!source) return;
  if (!needs_offline_page(ev, *source)) return;
  app.tasks().spawn([main, failed = *source] { show_offline_page(main, failed); });
}

std::optional<url::url> offline_address(const url::url& failed, std::string_view language) {
  auto page = url::join(PAGES_URL(), "offline.html");
  if (!page) return std::nullopt;
  std::string text = page->href();
  if (auto hash = text.find('#'); hash != std::string::npos) text.erase(hash);
  if (auto q = text.find('?'); q != std::string::npos) text.erase(q);
  text += '?';
  text += url::form_urlencode({{"to", failed.href()}, {"lang", std::string(language)}});
  auto u = url::parse(text);
  if (!u) return std::nullopt;
  return *u;
}

void show_offline_page(const shell::window_ref& main, const url::url& failed) {
  if (!url::join(PAGES_URL(), "offline.html")) return;
  const auto& texts = ui_texts(*main);
  auto address = offline_address(failed, texts.language);
  if (!address) return;
  (void)main->navigate(*address);
}

}  // namespace norvel
