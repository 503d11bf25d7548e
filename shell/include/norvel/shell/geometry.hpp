// Plain value types shared by the shell interface: sizes, positions, colours, images, monitors.
#pragma once

#include <cstdint>
#include <vector>

namespace norvel::shell {

struct size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const size&, const size&) = default;
};

struct position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const position&, const position&) = default;
};

struct color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const color&, const color&) = default;
};

// RGBA, 8 bits a channel, rows top to bottom.
struct image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const image&, const image&) = default;
};

// A monitor's rectangle in physical pixels.
struct monitor {
  position origin;
  struct size size;
  double scale_factor = 1.0;
};

enum class theme { light, dark };

}  // namespace norvel::shell
