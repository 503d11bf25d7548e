#include "norvel/posix/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "norvel/posix/unique_fd.hpp"

namespace norvel::posix {

namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;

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
  std::string temp = file.string() + ".XXXXXX";
  unique_fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return tl::unexpected(file_error{"cannot create a file next to", errno});
  auto give_up = [&](const char* step, int code) {
    fd.reset();
    ::unlink(temp.c_str());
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
  // The rename itself reaches the disk with the folder.
  const auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  if (const unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) (void)::fsync(dir.get());
  return {};
}

}  // namespace norvel::posix
