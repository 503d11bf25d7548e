// The interface texts in English and Indonesian, and the language choice from the dashboard's
// cookie. Any thread (off the main thread ui_texts waits for the event loop).
#pragma once

#include <string>
#include <string_view>

#include "norvel/shell/window.hpp"

namespace norvel {

struct UiTexts {
  std::string_view language;
  std::string_view checking_for_updates;
  std::string_view downloading_update;  // "{n}": the percentage
  std::string_view unread_messages;     // "{n}": the unread count
};

extern const UiTexts TEXTS_EN;
extern const UiTexts TEXTS_ID;

// TEXTS_EN when the first cookie named "v2.locale" that `view` would send to DASHBOARD_URL has
// the value "en"; TEXTS_ID otherwise and on every failure.
[[nodiscard]] const UiTexts& ui_texts(shell::window& view);
// The rule on a given cookie answer.
[[nodiscard]] const UiTexts& texts_for_cookies(const shell::result<std::vector<shell::cookie>>& answer);

// Replaces every "{n}" in `text` with `n` in decimal digits.
[[nodiscard]] std::string fill_number(std::string_view text, std::uint64_t n);

}  // namespace norvel
