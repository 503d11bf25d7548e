// The default window icon: the embedded application icon, decoded from PNG and scaled by area
// averaging to the system's standard icon size and to the further sizes a desktop shows it in.

#include <cstdint>

#include "norvel/config/context.hpp"
#include "norvel/config/icon_image.hpp"

namespace norvel::config {

namespace {

// The embedded icon, decoded; nullopt when there is none or it is not a usable PNG.
std::optional<shell::image> embedded_icon(const shell::asset_table* assets) {
  if (assets == nullptr) return std::nullopt;
  const auto asset = assets->get(app_icon_key);
  if (!asset) return std::nullopt;
  return decode_png(asset->bytes);
}

}  // namespace

std::optional<shell::image> make_default_window_icon(const shell::asset_table* assets, icon_size size) {
  const auto side = [](int v) { return v < 1 ? std::uint32_t{32} : static_cast<std::uint32_t>(v); };
  const std::uint32_t width = side(size.width), height = side(size.height);
  if (width > max_icon_side || height > max_icon_side) return std::nullopt;
  auto decoded = embedded_icon(assets);
  if (!decoded) return std::nullopt;
  return scale_area(*decoded, width, height);
}

std::vector<shell::image> make_window_icon_sizes(const shell::asset_table* assets,
                                                 std::span<const std::uint32_t> sides) {
  std::vector<shell::image> icons;
  auto decoded = embedded_icon(assets);
  if (!decoded) return icons;
  for (const std::uint32_t side : sides) {
    if (side < 1 || side > max_icon_side) continue;
    icons.push_back(scale_area(*decoded, side, side));
  }
  return icons;
}

}  // namespace norvel::config
