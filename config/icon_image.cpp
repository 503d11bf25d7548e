// The application icon's pixels: PNG decoding and encoding (libpng's simplified API) and scaling
// by area averaging.

#include "norvel/config/icon_image.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace norvel::config {

namespace {

// Bytes per pixel: red, green, blue, alpha.
constexpr std::size_t rgba_bytes = 4;

// Owns the state of one libpng simplified-API read or write.
class png_state {
 public:
  // The simplified API requires `version` to be set before any call. `png_image_free` releases
  // whatever a begin_read or write left allocated, so the early returns in `decode_png` do not
  // leak.
  png_state() { image_.version = PNG_IMAGE_VERSION; }
  ~png_state() { png_image_free(&image_); }
  png_state(const png_state&) = delete;
  png_state& operator=(const png_state&) = delete;
  png_image* get() { return &image_; }

 private:
  png_image image_{};
};

// One source pixel's share of one destination pixel along an axis.
struct contribution {
  std::uint32_t source;
  double weight;
};

// Destination pixel d covers the source span [d*src/dst, (d+1)*src/dst); every source pixel
// contributes in proportion to its overlap with that span. Computed in units of 1/dst source
// pixels, so the overlaps are exact integers.
std::vector<std::vector<contribution>> area_weights(std::uint32_t src, std::uint32_t dst) {
  // Worked example with src=3, dst=2: destination 0 spans [0,3) in units of 1/2 source pixel.
  // Source 0 ([0,2)) gives weight 2/3 and source 1 ([2,4)) gives 1/3. Destination 1 ([3,6)) gets
  // 1/3 from source 1 and 2/3 from source 2. Each destination's weights add up to the span length
  // src over src, that is 1.
  std::vector<std::vector<contribution>> out(dst);
  for (std::uint64_t d = 0; d < dst; ++d) {
    const std::uint64_t begin = d * src, end = (d + 1) * src;
    // The loop starts at the source pixel containing `begin` and stops once a pixel starts at or
    // past `end`.
    for (std::uint64_t s = begin / dst; s < src && s * dst < end; ++s) {
      const std::uint64_t lo = std::max(begin, s * dst), hi = std::min(end, (s + 1) * dst);
      if (hi > lo) out[d].push_back({static_cast<std::uint32_t>(s), static_cast<double>(hi - lo) / src});
    }
  }
  return out;
}

}  // namespace

std::optional<shell::image> decode_png(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  png_state state;
  png_image* image = state.get();
  if (png_image_begin_read_from_memory(image, bytes.data(), bytes.size()) == 0) return std::nullopt;
  // The size is checked before allocating, which bounds the buffer at 4096×4096×4 bytes.
  if (image->width == 0 || image->height == 0 || image->width > max_icon_side || image->height > max_icon_side) {
    return std::nullopt;
  }
  // `format` is set after begin_read, which filled in the file's own format. This makes
  // finish_read convert palette, grey or 16-bit input to 8-bit RGBA.
  image->format = PNG_FORMAT_RGBA;
  shell::image out;
  out.width = image->width;
  out.height = image->height;
  out.rgba.resize(std::size_t{out.width} * out.height * rgba_bytes);
  // A row stride of 0 means rows packed without padding, matching the buffer size above.
  if (png_image_finish_read(image, nullptr, out.rgba.data(), 0, nullptr) == 0) return std::nullopt;
  return out;
}

std::optional<std::string> encode_png(const shell::image& img) {
  if (img.width == 0 || img.height == 0 || img.rgba.size() != std::size_t{img.width} * img.height * rgba_bytes) {
    return std::nullopt;
  }
  png_state state;
  png_image* image = state.get();
  image->width = img.width;
  image->height = img.height;
  image->format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call, with a null buffer, only reports the size needed. The second writes into a
  // buffer of that size and reports the size actually used.
  if (png_image_write_to_memory(image, nullptr, &size, 0, img.rgba.data(), 0, nullptr) == 0) return std::nullopt;
  std::string out(size, '\0');
  if (png_image_write_to_memory(image, out.data(), &size, 0, img.rgba.data(), 0, nullptr) == 0) return std::nullopt;
  out.resize(size);
  return out;
}

shell::image scale_area(const shell::image& src, std::uint32_t width, std::uint32_t height) {
  // At the same size the pixels are copied unchanged, skipping the premultiply round trip, which
  // could shift the colour of partly transparent pixels.
  if (src.width == width && src.height == height) return src;
  const auto wx = area_weights(src.width, width);
  const auto wy = area_weights(src.height, height);

  // Horizontal pass into premultiplied floating point rows.
  std::vector<double> rows(std::size_t{width} * src.height * rgba_bytes, 0.0);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const std::uint8_t* in = &src.rgba[std::size_t{y} * src.width * rgba_bytes];
    double* out = &rows[std::size_t{y} * width * rgba_bytes];
    for (std::uint32_t x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (const auto& c : wx[x]) {
        const std::uint8_t* p = in + std::size_t{c.source} * rgba_bytes;
        // Colour is premultiplied by alpha scaled to 0..1. Alpha itself is averaged on its 0..255
        // scale.
        const double a = p[3] / 255.0;
        acc[0] += c.weight * p[0] * a;
        acc[1] += c.weight * p[1] * a;
        acc[2] += c.weight * p[2] * a;
        acc[3] += c.weight * p[3];
      }
      std::copy(acc, acc + 4, out + std::size_t{x} * rgba_bytes);
    }
  }

  shell::image dst;
  dst.width = width;
  dst.height = height;
  dst.rgba.resize(std::size_t{width} * height * rgba_bytes);
  // The clamp keeps rounding drift outside 0..255 from wrapping in the byte cast.
  const auto to_byte = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (const auto& c : wy[y]) {
        const double* p = &rows[(std::size_t{c.source} * width + x) * rgba_bytes];
        for (int k = 0; k < 4; ++k) acc[k] += c.weight * p[k];
      }
      std::uint8_t* out = &dst.rgba[(std::size_t{y} * width + x) * rgba_bytes];
      const double alpha = acc[3];
      // This undoes the premultiplication. Example: an opaque red pixel (255,0,0,255) averaged
      // with a transparent one gives red 127.5 and alpha 127.5, so red comes out 127.5·255/127.5 =
      // 255 with alpha 128: full red, not darkened. Zero alpha gives black.
      for (int k = 0; k < 3; ++k) out[k] = alpha > 0 ? to_byte(acc[k] * 255.0 / alpha) : 0;
      out[3] = to_byte(alpha);
    }
  }
  return dst;
}

}  // namespace norvel::config
