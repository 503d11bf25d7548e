#include "norvel/posix/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "norvel/posix/unique_fd.hpp"

namespace norvel::posix {

namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;
// What mkostemp puts in place of its "XXXXXX": letters and digits.
constexpr std::string_view TEMPORARY_PATTERN = "XXXXXX";
// How often a write makes a new temporary file when another process's clean-up took the one it
// had made before it could lock it.
constexpr int CREATE_ATTEMPTS = 3;

std::filesystem::path folder_of(const std::filesystem::path& file) {
  return file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
}

bool is_temporary_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + TEMPORARY_PATTERN.size() || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

struct closes_dir {
  void operator()(DIR* d) const { (void)::closedir(d); }
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A write's temporary file: its path, the descriptor written through and a second descriptor
// that keeps the file's lock until the file has been renamed.
struct temporary {
  std::string path;
  unique_fd fd;
  unique_fd lock;
};

tl::expected<temporary, file_error> create_temporary(const std::filesystem::path& file) {
  for (int attempt = 1;; ++attempt) {
    temporary t{file.string() + std::string(TEMPORARY_INFIX) + std::string(TEMPORARY_PATTERN), {}, {}};
    t.fd.reset(::mkostemp(t.path.data(), O_CLOEXEC));
    if (!t.fd) return tl::unexpected(file_error{"cannot create a file next to", errno});
    // Where the file system has no locks, nobody's clean-up can tell a running write from an
    // abandoned one, and none removes anything: the write goes on unlocked.
    const bool taken = ::flock(t.fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    // Another process's clean-up may have removed the file between its creation and its lock.
    struct stat opened {};
    struct stat named {};
    if (!taken && ::fstat(t.fd.get(), &opened) == 0 && ::lstat(t.path.c_str(), &named) == 0 &&
        same_file(opened, named)) {
      t.lock.reset(::dup(t.fd.get()));
      return t;
    }
    if (attempt == CREATE_ATTEMPTS) return tl::unexpected(file_error{"cannot keep a file next to", ENOENT});
  }
}

}  // namespace

std::optional<std::string> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes) {
  const unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max_bytes) {
    return std::nullopt;
  }
  std::string content;
  std::string chunk(READ_CHUNK, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(chunk.data(), static_cast<std::size_t>(n));
    if (content.size() > max_bytes) return std::nullopt;  // it grew while it was read
  }
}

tl::expected<void, file_error> write_file_atomically(const std::filesystem::path& file, std::string_view content) {
  remove_abandoned_temporaries(file);
  auto created = create_temporary(file);
  if (!created) return tl::unexpected(created.error());
  // Named one by one: clang before 16 lets no lambda capture a structured binding.
  const std::string& temp = created->path;
  unique_fd& fd = created->fd;
  unique_fd& lock = created->lock;
  auto give_up = [&](const char* step, int code) {
    ::unlink(temp.c_str());
    fd.reset();
    lock.reset();
    return tl::unexpected(file_error{step, code});
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up("cannot write", errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return give_up("cannot flush", errno);
  if (!fd.close()) return give_up("cannot write", errno);
  if (::rename(temp.c_str(), file.c_str()) != 0) return give_up("cannot replace", errno);
  lock.reset();
  // The rename itself reaches the disk with the folder.
  flush_to_disk(folder_of(file));
  return {};
}

void remove_abandoned_temporaries(const std::filesystem::path& file) {
  const std::unique_ptr<DIR, closes_dir> listing(::opendir(folder_of(file).c_str()));
  if (!listing) return;
  const int dir = ::dirfd(listing.get());
  const std::string prefix = file.filename().string() + std::string(TEMPORARY_INFIX);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (is_temporary_name(entry->d_name, prefix)) names.emplace_back(entry->d_name);
  }
  for (const auto& name : names) {
    const unique_fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) continue;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) continue;
    // A running write holds its file locked; the lock of a write that was cut short went with its
    // process.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat named {};
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(opened, named)) continue;
    (void)::unlinkat(dir, name.c_str(), 0);
  }
}

bool create_exclusively(const std::filesystem::path& file) {
  constexpr mode_t new_file_mode = 0666;  // less the umask, as for any new file
  const unique_fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode));
  return static_cast<bool>(fd);
}

bool nothing_at(const std::filesystem::path& path) {
  struct stat st {};
  errno = 0;
  if (::lstat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT;
}

void flush_to_disk(const std::filesystem::path& path) {
  if (const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); fd) (void)::fsync(fd.get());
}

}  // namespace norvel::posix
