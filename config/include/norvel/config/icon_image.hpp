// The application icon's pixels: PNG decoding and encoding, and scaling by area averaging, shared
// by the window icons and the build tool that makes the installed icon sizes. Pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvel/shell/geometry.hpp"

namespace norvel::config {

// Larger images (or icon sizes) are refused rather than allocated.
inline constexpr std::uint32_t max_icon_side = 4096;

// A PNG file decoded into 8-bit RGBA, rows top to bottom; nullopt when it is not a usable PNG or
// larger than max_icon_side on a side.
[[nodiscard]] std::optional<shell::image> decode_png(std::string_view bytes);

// An RGBA image as a PNG file (8-bit RGBA, no ancillary chunks, so the same pixels give the same
// bytes); nullopt when the image's size and bytes disagree or libpng fails.
[[nodiscard]] std::optional<std::string> encode_png(const shell::image& img);

// `src` scaled to `width` × `height` (each at least 1) by area averaging: every source pixel
// contributes in proportion to its overlap with a destination pixel, colours premultiplied by
// their alpha, so transparent pixels do not darken the edges of opaque ones. At its own size, `src`
// comes back as it is.
[[nodiscard]] shell::image scale_area(const shell::image& src, std::uint32_t width, std::uint32_t height);

}  // namespace norvel::config
