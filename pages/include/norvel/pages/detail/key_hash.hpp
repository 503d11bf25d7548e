// The hash behind the embedded table's build-time perfect hash; shared by the build tool and the
// run-time lookup. Pure function, any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace norvel::pages::detail {

// FNV-1a over the key's bytes with a final mix, started from a seed the build tool picks so that the table's keys
// land in distinct slots.
constexpr std::uint32_t key_hash(std::string_view key, std::uint32_t seed) noexcept {
  std::uint32_t h = 2166136261u ^ seed;
  for (const char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  // Fold the high bits down: the slot is taken from the low bits.
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  return h;
}

}  // namespace norvel::pages::detail
