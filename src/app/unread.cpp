#include "norvel/app/unread.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "norvel/app/addresses.hpp"
#include "norvel/app/desktop.hpp"
#include "norvel/app/instance.hpp"
#include "norvel/app/main_window.hpp"
#include "norvel/app/texts.hpp"

namespace norvel {

namespace {

constexpr std::uint8_t BADGE_RED = 0xDC;
constexpr std::uint8_t BADGE_GREEN = 0x26;
constexpr std::uint8_t BADGE_BLUE = 0x26;
constexpr float BADGE_CENTRE = 8.0f;
constexpr float BADGE_RADIUS = 7.5f;
constexpr float PIXEL_CENTRE = 0.5f;
constexpr float FULL_ALPHA = 255.0f;
constexpr std::size_t RGBA = 4;

shell::image make_badge() {
  shell::image img;
  img.width = BADGE_SIDE;
  img.height = BADGE_SIDE;
  img.rgba.resize(std::size_t{BADGE_SIDE} * BADGE_SIDE * RGBA);
  for (std::uint32_t y = 0; y < BADGE_SIDE; ++y) {
    for (std::uint32_t x = 0; x < BADGE_SIDE; ++x) {
      const float dx = static_cast<float>(x) + PIXEL_CENTRE - BADGE_CENTRE;
      const float dy = static_cast<float>(y) + PIXEL_CENTRE - BADGE_CENTRE;
      const float d = std::hypot(dx, dy);
      const float coverage = std::clamp(BADGE_RADIUS - d, 0.0f, 1.0f);
      // std::round rounds halves away from zero.
      const float alpha = std::clamp(std::round(coverage * FULL_ALPHA), 0.0f, FULL_ALPHA);
      std::uint8_t* px = &img.rgba[(std::size_t{y} * BADGE_SIDE + x) * RGBA];
      px[0] = BADGE_RED;
      px[1] = BADGE_GREEN;
      px[2] = BADGE_BLUE;
      px[3] = static_cast<std::uint8_t>(alpha);
    }
  }
  return img;
}

// In front means active and not minimized; a window that cannot answer is not in front.
bool in_front(shell::window& w) {
  if (!w.is_foreground().value_or(false)) return false;
  auto minimized = w.is_minimized();
  return minimized && !*minimized;
}

}  // namespace

const shell::image& badge_image() {
  static const shell::image badge = make_badge();
  return badge;
}

void set_unread(shell::app& app, const shell::window_ref& calling, const unread_report& report) {
  // 1. Badge.
  if (report.count > 0) {
    (void)calling->set_overlay_icon(badge_image());
  } else {
    (void)calling->set_overlay_icon(std::nullopt);
  }

  // 2. Count: the previous one is read and the new one stored in one step.
  const std::optional<std::uint32_t> previous =
      app.state<Desktop>().unread_count.with([&](std::optional<std::uint32_t>& v) { return std::exchange(v, report.count); });
  const bool rising = previous && report.count > *previous;

  // 3. and 4. Foreground test: silent for a count that did not rise, or a window the user sees.
  if (!rising || in_front(*calling)) return;

  // 5. Attention until the window is focused.
  (void)calling->request_user_attention();

  // 6. The message in the dashboard's language.
  const std::string message = fill_number(ui_texts(*calling).unread_messages, report.count);

  // 7. to 9. The notification; its click holds the window only weakly, so a click after the
  // window has gone does nothing.
  const std::string& product = app.ctx().config.product_name;
  std::weak_ptr<shell::window> weak = calling;
  (void)app.notifications().show(product.empty() ? "Norvel" : product, message,
                                 [&app, weak, href = report.href] { on_notification_click(app, weak, href); });
}

std::optional<url::url> dashboard_link(std::string_view href) {
  const url::url& dashboard = DASHBOARD_URL();
  auto target = url::join(dashboard, href);
  if (!target || !same_origin(*target, dashboard)) return std::nullopt;
  return *target;
}

void on_toast_activated(shell::window& calling, std::string_view href) {
  bring_to_front(calling);
  if (auto target = dashboard_link(href)) (void)calling.navigate(*target);
}

void on_notification_click(shell::app& app, const std::weak_ptr<shell::window>& calling, const std::string& href) {
  if (auto w = calling.lock(); w && app.get_window(w->label()) == w) {
    on_toast_activated(*w, href);
    return;
  }
  // Windows are made on the main thread.
  (void)app.post([&app, href] {
    if (auto main = app.get_window("main")) {
      on_toast_activated(*main, href);
    } else if (auto again = main_window_or_again(app, dashboard_link(href))) {
      bring_to_front(*again);
    }
  });
}

}  // namespace norvel
