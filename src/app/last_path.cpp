#include "norvel/app/last_path.hpp"

#include <system_error>

#include "norvel/app/addresses.hpp"
#include "norvel/app/desktop.hpp"
#include "norvel/posix/files.hpp"

namespace norvel {

namespace {

constexpr std::string_view LAST_PATH_FILE = "last-path.txt";
// The largest last-path.txt that is read: no page address is this long.
constexpr std::size_t MAX_LAST_PATH_BYTES = 64 * 1024;

}  // namespace

std::optional<std::filesystem::path> config_file_path(shell::app& app, std::string_view name) {
  auto dir = app.config_dir();
  if (!dir) return std::nullopt;
  return *dir / std::filesystem::path(std::string(name));
}

std::optional<std::string> last_path_content(const url::url& page, const url::url& dashboard) {
  if (!same_origin(page, dashboard)) return std::nullopt;
  const auto path = page.pathname();
  for (auto excluded : EXCLUDED_PATHS)
    if (path == excluded) return std::string();
  std::string content(path);
  if (auto q = page.query()) {
    content += '?';
    content += *q;
  }
  // Only a text that the next start reopens as this very page is worth keeping: a path that
  // begins with "//" would name another host, and a blob: page's path is its inner address.
  const auto reopened = start_address_from(content, dashboard);
  const std::string_view href = page.href();
  if (!reopened || reopened->href() != href.substr(0, href.find('#'))) return std::nullopt;
  return content;
}

std::optional<url::url> start_address_from(std::string_view content, const url::url& dashboard) {
  if (content.empty() || content.front() != '/') return std::nullopt;
  if (!url::is_valid_utf8(content)) return std::nullopt;
  auto resolved = url::join(dashboard, content);
  if (!resolved) return std::nullopt;
  if (!same_origin(*resolved, dashboard)) return std::nullopt;
  return *resolved;
}

void save_last_path(shell::app& app, shell::window& main) {
  auto page = main.url();
  if (!page) return;
  auto file = config_file_path(app, LAST_PATH_FILE);
  if (!file) return;
  auto content = last_path_content(*page, DASHBOARD_URL());
  if (!content) return;
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  (void)posix::write_file_atomically(*file, *content);
}

url::url load_last_path(shell::app& app) {
  const auto& dashboard = DASHBOARD_URL();
  auto file = config_file_path(app, LAST_PATH_FILE);
  if (!file) return dashboard;
  // What a save cut short by the end of an earlier run left beside the file.
  posix::remove_abandoned_temporaries(*file);
  auto content = posix::read_regular_file(*file, MAX_LAST_PATH_BYTES);
  if (!content) return dashboard;
  if (auto start = start_address_from(*content, dashboard)) return *start;
  return dashboard;
}

}  // namespace norvel
