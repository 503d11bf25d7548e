// The unread report: the badge over the window icon, the attention request and the notification
// when the count rises, and the notification's click. set_unread: a worker thread (it waits for
// the event loop); on_toast_activated and on_notification_click: any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "norvel/shell/app.hpp"

namespace norvel {

// The arguments of set_unread.
struct unread_report {
  std::uint32_t count = 0;
  std::string href;
};

// The badge: a red disc of radius 7.5 with a soft edge one pixel wide, 16 by 16 RGBA pixels.
inline constexpr std::uint32_t BADGE_SIDE = 16;
[[nodiscard]] const shell::image& badge_image();

// The body of the command set_unread, in order: badge (set above zero, removed at zero), the
// count swapped under its lock, the foreground test, then for a rising count outside the
// foreground the attention request and the notification. Every window or notification failure
// is ignored; the count is always stored.
void set_unread(shell::app& app, const shell::window_ref& calling, const unread_report& report);

// The notification's click: brings `calling` to the front, then follows `href` (resolved against
// DASHBOARD_URL) when it lies on the dashboard's origin. Failures are ignored.
void on_toast_activated(shell::window& calling, std::string_view href);

// The click on a notification of `calling` (any thread): on_toast_activated for the window while it
// is open; once the user has closed it while other windows keep the application running, the main
// window opens again, on the link when it lies on the dashboard's origin.
void on_notification_click(shell::app& app, const std::weak_ptr<shell::window>& calling, const std::string& href);

// `href` resolved against DASHBOARD_URL, when it lies on the dashboard's origin.
[[nodiscard]] std::optional<url::url> dashboard_link(std::string_view href);

}  // namespace norvel
