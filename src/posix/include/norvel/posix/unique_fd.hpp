// The owner of a POSIX file descriptor: closed once, when the owner goes or on request. Any
// thread; one owner at a time.
#pragma once

#include <unistd.h>

#include <utility>

namespace norvel::posix {

class unique_fd {
 public:
  unique_fd() = default;
  // Takes over `fd` (a negative value owns nothing).
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held (its close error ignored) and takes `fd`.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = fd;
  }

  // Closes the descriptor now; false (errno set) when the close failed, which for a written file
  // can mean that data were lost. Owns nothing afterwards.
  [[nodiscard]] bool close() noexcept {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace norvel::posix
