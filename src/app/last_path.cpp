#include "norvel/app/last_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "norvel/app/addresses.hpp"
#include "norvel/app/desktop.hpp"
#include "norvel/posix/unique_fd.hpp"

namespace norvel {

namespace {

constexpr std::string_view LAST_PATH_FILE = "last-path.txt";
// The largest last-path.txt that is read.
constexpr std::size_t MAX_LAST_PATH_BYTES = 64 * 1024;

// The file's content when it is a regular file of at most MAX_LAST_PATH_BYTES; anything else (a
// FIFO, a device, a folder, a link to one of them, a larger file) counts as no file. Opening does
// not block on a FIFO, and nothing past the limit is read.
std::optional<std::string> read_file(const std::filesystem::path& file) {
  const posix::unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string content;
  char buf[4096];
  for (;;) {
    const auto n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // an I/O error
    }
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > MAX_LAST_PATH_BYTES) return std::nullopt;  // no page address is this long
  }
  return content;
}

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
  (void)write_file_atomic(*file, *content);
}

url::url load_last_path(shell::app& app) {
  const auto& dashboard = DASHBOARD_URL();
  auto file = config_file_path(app, LAST_PATH_FILE);
  if (!file) return dashboard;
  auto content = read_file(*file);
  if (!content) return dashboard;
  if (auto start = start_address_from(*content, dashboard)) return *start;
  return dashboard;
}

bool write_file_atomic(const std::filesystem::path& file, std::string_view content) {
  std::string name = ".";
  name += file.filename().string();
  name += ".XXXXXX";
  auto tmpl = (file.parent_path() / name).string();
  posix::unique_fd fd(::mkstemp(tmpl.data()));
  if (!fd) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < content.size()) {
    auto n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (ok && ::fsync(fd.get()) != 0) ok = false;
  if (!fd.close()) ok = false;
  if (ok && ::rename(tmpl.c_str(), file.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmpl.c_str());
  return ok;
}

}  // namespace norvel
