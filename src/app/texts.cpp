#include "norvel/app/texts.hpp"

#include "norvel/app/addresses.hpp"

namespace norvel {

const UiTexts TEXTS_EN{"en", "Checking for updates\u2026", "Downloading update {n}%", "{n} unread support messages"};
const UiTexts TEXTS_ID{"id", "Memeriksa pembaruan\u2026", "Mengunduh pembaruan {n}%", "{n} pesan dukungan belum dibaca"};

const UiTexts& texts_for_cookies(const shell::result<std::vector<shell::cookie>>& answer) {
  if (!answer) return TEXTS_ID;
  for (const auto& c : *answer) {
    if (c.name == "v2.locale") return c.value == "en" ? TEXTS_EN : TEXTS_ID;
  }
  return TEXTS_ID;
}

const UiTexts& ui_texts(shell::window& view) { return texts_for_cookies(view.cookies(DASHBOARD_URL())); }

std::string fill_number(std::string_view text, std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 3, "{n}") == 0) {
      out += digits;
      i += 3;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace norvel
