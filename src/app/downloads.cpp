#include "norvel/app/downloads.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "norvel/posix/files.hpp"
#include "norvel/url/url.hpp"

namespace norvel {
namespace {

// UTF-8 of the two characters outside ASCII whose lower-case mapping is ASCII.
constexpr std::string_view kelvin_sign = "\xE2\x84\xAA";     // U+212A → "k"
constexpr std::string_view capital_i_with_dot = "\xC4\xB0";  // U+0130 → "i" U+0307
constexpr std::string_view small_i_with_combining_dot = "i\xCC\x87";

// "." and ".." name the folder itself and its parent: never a free file name.
bool always_taken(const std::string& name) { return name.empty() || name == "." || name == ".."; }

// Lower-cases `text` for comparison with an ASCII text: A-Z, and the two characters outside
// ASCII whose Unicode lower-case mapping is ASCII (U+212A KELVIN SIGN to "k", U+0130 to "i"
// U+0307); every other character stays. No other character lower-cases to ASCII, so comparing
// the result with ASCII text answers as comparing the full Unicode lower-case mapping would.
std::string lower_case_for_ascii_match(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      ++i;
    } else if (text.substr(i, kelvin_sign.size()) == kelvin_sign) {
      out.push_back('k');
      i += kelvin_sign.size();
    } else if (text.substr(i, capital_i_with_dot.size()) == capital_i_with_dot) {
      out.append(small_i_with_combining_dot);
      i += capital_i_with_dot.size();
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

void open_or_reveal(shell::app& app, const std::filesystem::path& file) {
  const auto extension = split_file_name(file).extension;
  const std::string key = lower_case_for_ascii_match(extension.value_or(std::string()));
  const bool opens = std::find(OPEN_EXTENSIONS.begin(), OPEN_EXTENSIONS.end(), key) != OPEN_EXTENSIONS.end();
  if (opens && app.opener().open_path(file)) return;
  (void)app.opener().reveal_path(file);
}

}  // namespace

file_name_parts split_file_name(const std::filesystem::path& file) {
  const std::string name = url::to_valid_utf8(file.filename().native());
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

download_slot reserve_download_path(const std::filesystem::path& folder, const std::filesystem::path& proposed) {
  const auto parts = split_file_name(proposed);
  const std::string extension_part = parts.extension ? "." + *parts.extension : std::string();
  // Creating the partial file is the test for a free name: two downloads of one name, requested
  // before either is written, still get two files. The final name stays unused until the data is
  // complete, so it must be free as well.
  for (std::uint64_t n = 1;; ++n) {
    const std::string name =
        n == 1 ? parts.stem + extension_part : parts.stem + " (" + std::to_string(n) + ")" + extension_part;
    if (always_taken(name)) continue;
    const auto candidate = folder / name;
    const auto partial = shell::partial_download_path(candidate);
    if (!posix::create_exclusively(partial)) {
      if (errno != EEXIST) return {candidate, false};
      continue;
    }
    // Nothing may be at the final name, not even a link whose target is gone.
    if (posix::nothing_at(candidate)) return {candidate, true};
    const bool cannot_look = errno != 0;
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    if (cannot_look) return {candidate, false};
  }
}

void handle_download(shell::app& app, shell::download_event& event) {
  if (event.event == shell::download_event::kind::requested) {
    const auto documents = app.documents_dir();
    if (!documents) return;  // saved where the web view proposed it
    const auto folder = *documents / DOWNLOAD_FOLDER;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const auto slot = reserve_download_path(folder, event.destination);
    event.destination = slot.path;
    event.reserved = slot.reserved;
    return;
  }
  if (!event.success || !event.path) return;  // failed or cancelled: nothing to open or show
  // The file manager may take its time to answer; the event loop does not wait for it.
  app.tasks().spawn([&app, file = *event.path] { open_or_reveal(app, file); });
}

bool handle_download_shim(shell::app& app, shell::window& view, shell::download_event& event) {
  (void)view;
  handle_download(app, event);
  return true;
}

}  // namespace norvel
