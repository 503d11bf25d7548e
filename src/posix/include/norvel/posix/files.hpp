// Whole-file reads that never block on what is not a regular file, writes that never leave a file
// partly written, and the steps of making a file under a name nobody else holds. Any thread.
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

// The temporary file of a write of `file` is named `file` + TEMPORARY_INFIX + six letters or
// digits, and is locked (flock) by the writing process for as long as it exists.
inline constexpr std::string_view TEMPORARY_INFIX = ".saving-";

// Replaces `file` with `content` through a temporary file in the same folder that is flushed to
// disk and renamed over it, then flushes the folder: the file holds either its old or its new
// content, never a part. A failure leaves no temporary file behind; before it writes, it removes
// what earlier writes of `file` left (remove_abandoned_temporaries).
[[nodiscard]] tl::expected<void, file_error> write_file_atomically(const std::filesystem::path& file,
                                                                   std::string_view content);

// Removes the temporary files of writes of `file` whose process ended during the write (a kill,
// a power loss): regular files of this user named as above that no running write holds. Nothing
// else is touched; a failure is ignored.
void remove_abandoned_temporaries(const std::filesystem::path& file);

// Creates `file`, empty, only when nothing is at it (a link counts as something, even one whose
// target is gone: it is not followed). On failure errno tells why (EEXIST: the name is taken).
[[nodiscard]] bool create_exclusively(const std::filesystem::path& file);

// True when nothing, not even a link whose target is gone, is at `path`. When false, errno is 0
// if something is there, else it tells why `path` could not be looked at.
[[nodiscard]] bool nothing_at(const std::filesystem::path& path);

// Flushes what was written to the file or folder at `path` to the disk (for a folder: the names
// made or changed in it); a failure is ignored.
void flush_to_disk(const std::filesystem::path& path);

}  // namespace norvel::posix
