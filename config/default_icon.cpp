// The default window icon: the embedded application icon, decoded from PNG and scaled to the
// system's standard icon size by area averaging.

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "norvel/config/context.hpp"

namespace norvel::config {

namespace detail {

// Larger images (or icon sizes) are refused rather than allocated.
inline constexpr std::uint32_t max_icon_side = 4096;

// Owns the state of one libpng simplified-API read.
class png_reader {
 public:
  png_reader() {
    image_.version = PNG_IMAGE_VERSION;
  }
  ~png_reader() { png_image_free(&image_); }
  png_reader(const png_reader&) = delete;
  png_reader& operator=(const png_reader&) = delete;
  png_image* get() { return &image_; }

 private:
  png_image image_{};
};

// Decodes a PNG file into 8-bit RGBA, rows top to bottom.
std::optional<shell::image> decode_png(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  png_reader reader;
  png_image* image = reader.get();
  if (png_image_begin_read_from_memory(image, bytes.data(), bytes.size()) == 0) return std::nullopt;
  if (image->width == 0 || image->height == 0 || image->width > max_icon_side || image->height > max_icon_side) {
    return std::nullopt;
  }
  image->format = PNG_FORMAT_RGBA;
  shell::image out;
  out.width = image->width;
  out.height = image->height;
  out.rgba.resize(std::size_t{out.width} * out.height * 4);
  if (png_image_finish_read(image, nullptr, out.rgba.data(), 0, nullptr) == 0) return std::nullopt;
  return out;
}

// One source pixel's share of one destination pixel along an axis.
struct contribution {
  std::uint32_t source;
  double weight;
};

// Destination pixel d covers the source span [d*src/dst, (d+1)*src/dst); every source pixel
// contributes in proportion to its overlap with that span. Computed in units of 1/dst source
// pixels, so the overlaps are exact integers.
std::vector<std::vector<contribution>> area_weights(std::uint32_t src, std::uint32_t dst) {
  std::vector<std::vector<contribution>> out(dst);
  for (std::uint64_t d = 0; d < dst; ++d) {
    const std::uint64_t begin = d * src, end = (d + 1) * src;
    for (std::uint64_t s = begin / dst; s < src && s * dst < end; ++s) {
      const std::uint64_t lo = std::max(begin, s * dst), hi = std::min(end, (s + 1) * dst);
      if (hi > lo) out[d].push_back({static_cast<std::uint32_t>(s), static_cast<double>(hi - lo) / src});
    }
  }
  return out;
}

// Scales an RGBA image by area averaging. Colours are averaged premultiplied by their alpha, so
// transparent pixels do not darken the edges of opaque ones.
shell::image scale_area(const shell::image& src, std::uint32_t width, std::uint32_t height) {
  const auto wx = area_weights(src.width, width);
  const auto wy = area_weights(src.height, height);

  // Horizontal pass into premultiplied floating point rows.
  std::vector<double> rows(std::size_t{width} * src.height * 4, 0.0);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const std::uint8_t* in = &src.rgba[std::size_t{y} * src.width * 4];
    double* out = &rows[std::size_t{y} * width * 4];
    for (std::uint32_t x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (const auto& c : wx[x]) {
        const std::uint8_t* p = in + std::size_t{c.source} * 4;
        const double a = p[3] / 255.0;
        acc[0] += c.weight * p[0] * a;
        acc[1] += c.weight * p[1] * a;
        acc[2] += c.weight * p[2] * a;
        acc[3] += c.weight * p[3];
      }
      std::copy(acc, acc + 4, out + std::size_t{x} * 4);
    }
  }

  shell::image dst;
  dst.width = width;
  dst.height = height;
  dst.rgba.resize(std::size_t{width} * height * 4);
  const auto to_byte = [](double v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (const auto& c : wy[y]) {
        const double* p = &rows[(std::size_t{c.source} * width + x) * 4];
        for (int k = 0; k < 4; ++k) acc[k] += c.weight * p[k];
      }
      std::uint8_t* out = &dst.rgba[(std::size_t{y} * width + x) * 4];
      const double alpha = acc[3];
      for (int k = 0; k < 3; ++k) out[k] = alpha > 0 ? to_byte(acc[k] * 255.0 / alpha) : 0;
      out[3] = to_byte(alpha);
    }
  }
  return dst;
}

}  // namespace detail

std::optional<shell::image> make_default_window_icon(const shell::asset_table* assets, icon_size size) {
  const auto side = [](int v) { return v < 1 ? std::uint32_t{32} : static_cast<std::uint32_t>(v); };
  const std::uint32_t width = side(size.width), height = side(size.height);
  if (assets == nullptr || width > detail::max_icon_side || height > detail::max_icon_side) return std::nullopt;

  const auto asset = assets->get(app_icon_key);
  if (!asset) return std::nullopt;
  auto decoded = detail::decode_png(asset->bytes);
  if (!decoded) return std::nullopt;
  if (decoded->width == width && decoded->height == height) return decoded;
  return detail::scale_area(*decoded, width, height);
}

}  // namespace norvel::config
