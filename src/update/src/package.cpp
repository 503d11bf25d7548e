// Owned, read-only package bytes in a memory file or in ordinary memory.
#include "norvel/update/package.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace norvel::update {

package::package(std::vector<std::uint8_t> bytes) : memory_(std::move(bytes)) {
  // The vector keeps ownership; data_ and size_ point into it, so both storage kinds are described
  // by the same pair.
  data_ = memory_.data();
  size_ = memory_.size();
}

package package::from_memory_file(posix::unique_fd fd, std::size_t size) {
  package p;
  p.fd_ = std::move(fd);
  // mmap refuses zero-length mappings, so an empty file keeps only its descriptor and has no data.
  if (size > 0) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, p.fd_.get(), 0);
    if (map == MAP_FAILED) {
      p.valid_ = false;
      return p;  // closes the file
    }
    p.map_ = map;
    p.data_ = static_cast<const std::uint8_t*>(map);
    p.size_ = size;
  }
  return p;
}

package::~package() { release(); }

package::package(package&& other) noexcept { *this = std::move(other); }

package& package::operator=(package&& other) noexcept {
  if (this == &other) return *this;
  release();
  memory_ = std::move(other.memory_);
  fd_ = std::move(other.fd_);
  map_ = std::exchange(other.map_, nullptr);
  size_ = std::exchange(other.size_, 0);
  // The source ends with no map, no size and valid_ set, like a freshly made package.
  valid_ = std::exchange(other.valid_, true);
  // data_ is rebuilt from this object's own map or vector instead of being taken over from other.
  data_ = map_ ? static_cast<const std::uint8_t*>(map_) : memory_.data();
  other.data_ = nullptr;
  return *this;
}

void package::release() noexcept {
  // munmap needs the length that was mapped, so size_ is cleared only after it.
  if (map_) ::munmap(map_, size_);
  fd_.reset();
  map_ = nullptr;
  memory_.clear();
  data_ = nullptr;
  size_ = 0;
}

}  // namespace norvel::update
