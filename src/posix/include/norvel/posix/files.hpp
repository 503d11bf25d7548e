// Whole-file reads that never block on what is not a regular file, and writes that never leave a
// file partly written. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace norvel::posix {

// The step of a write that failed ("cannot write", ...) and its errno.
struct file_error {
  const char* step;
  int code;
};

// The content of `file` when it is a regular file (a link is followed) of at most `max_bytes`;
// nullopt when it is missing, of another kind, larger, or cannot be read. Opening does not block
// on a FIFO, and nothing past the limit is read.
[[nodiscard]] std::optional<std::string> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes);

// Replaces `file` with `content` through a temporary file in the same folder that is flushed to
// disk and renamed over it, then flushes the folder: the file holds either its old or its new
// content, never a part. A failure leaves no temporary file behind.
[[nodiscard]] tl::expected<void, file_error> write_file_atomically(const std::filesystem::path& file,
                                                                   std::string_view content);

}  // namespace norvel::posix
