// The bytes of a downloaded update package: read-only, owned, movable, never copied whole.
// A downloaded package lives in a sealed memory file (memfd) mapped read-only: its pages are
// page-cache pages, which are much cheaper to fill than fresh anonymous memory, and the seal keeps
// the bytes exactly as they were verified. Any thread; one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "norvel/posix/unique_fd.hpp"

namespace norvel::update {

class package {
 public:
  package() = default;
  // A package held in ordinary memory (tests, or where no memory file can be made).
  explicit package(std::vector<std::uint8_t> bytes);
  // Takes a memory file of `size` bytes; maps it read-only. On failure the package is empty and
  // valid() is false.
  static package from_memory_file(posix::unique_fd fd, std::size_t size);
  ~package();
  package(package&& other) noexcept;
  package& operator=(package&& other) noexcept;
  package(const package&) = delete;
  package& operator=(const package&) = delete;

  bool valid() const noexcept { return valid_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return bytes(); }

 private:
  void release() noexcept;

  std::vector<std::uint8_t> memory_;
  posix::unique_fd fd_;
  void* map_ = nullptr;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool valid_ = true;
};

}  // namespace norvel::update
