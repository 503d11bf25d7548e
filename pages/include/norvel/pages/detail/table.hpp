// The embedded table as the build lays it out: one Brotli stream per file, found through a
// perfect hash made at build time. Read-only data, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace norvel::pages::detail {

struct stored_entry {
  std::string_view key;           // "/splash.html"
  std::string_view content_type;  // "text/html; charset=utf-8"
  std::span<const std::uint8_t> stream;  // one Brotli stream (RFC 7932)
  std::size_t size;               // the decompressed size
};

// All entries in table order.
std::span<const stored_entry> stored_entries() noexcept;

// The index of the entry whose key is exactly `key`, or nullopt.
std::optional<std::size_t> find_entry(std::string_view key) noexcept;

}  // namespace norvel::pages::detail
