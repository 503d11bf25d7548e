// Window icons on X11: the window carries its icon in every size the context has (_NET_WM_ICON
// holds them all and the desktop picks the one it shows). The taskbar badge replaces them by
// copies with the badge drawn over their bottom-right corner, and the default icons are put back
// to remove it.
#include "overlay_icon.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "gtk_window.hpp"

namespace norvel::shell::gtk::detail {

namespace {

constexpr int standard_icon_side = 32;
constexpr int rgba_bytes = 4;
constexpr int bits_per_sample = 8;
constexpr int opaque = 255;

}  // namespace

object_ptr<GdkPixbuf> pixbuf_of(const image& img) {
  if (img.width == 0 || img.height == 0 || img.rgba.size() != std::size_t(img.width) * img.height * rgba_bytes) return {};
  bytes_ptr bytes(g_bytes_new(img.rgba.data(), img.rgba.size()));
  return object_ptr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, bits_per_sample,
                                                         int(img.width), int(img.height), int(img.width) * rgba_bytes));
}

icon_list default_icons(const context& ctx) {
  icon_list icons;
  if (!ctx.default_window_icon) return icons;
  // One icon per size, the default one's own wherever a further size has the same.
  std::vector<const image*> images{&*ctx.default_window_icon};
  std::set<std::pair<std::uint32_t, std::uint32_t>> sizes{
      {ctx.default_window_icon->width, ctx.default_window_icon->height}};
  for (const auto& img : ctx.default_window_icon_sizes) {
    if (sizes.insert({img.width, img.height}).second) images.push_back(&img);
  }
  std::stable_sort(images.begin(), images.end(), [](const image* a, const image* b) {
    return std::size_t{a->width} * a->height < std::size_t{b->width} * b->height;
  });
  for (const image* img : images) {
    if (auto pb = pixbuf_of(*img)) icons.push_back(std::move(pb));
  }
  return icons;
}

void set_window_icons(GtkWindow* window, const icon_list& icons) {
  GList* list = nullptr;
  for (auto it = icons.rbegin(); it != icons.rend(); ++it) list = g_list_prepend(list, it->get());
  gtk_window_set_icon_list(window, list);  // takes its own references
  g_list_free(list);
}

object_ptr<GdkPixbuf> badged_icon(GdkPixbuf* base_in, const image& badge) {
  auto badge_pb = pixbuf_of(badge);
  if (!badge_pb) return {};
  object_ptr<GdkPixbuf> base;
  if (base_in) {
    base = object_ptr<GdkPixbuf>(gdk_pixbuf_add_alpha(base_in, FALSE, 0, 0, 0));
  } else {
    base = object_ptr<GdkPixbuf>(
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, bits_per_sample, standard_icon_side, standard_icon_side));
    if (base) gdk_pixbuf_fill(base.get(), 0x00000000);
  }
  if (!base) return {};
  const int w = gdk_pixbuf_get_width(base.get());
  const int h = gdk_pixbuf_get_height(base.get());
  const int bw = std::max(1, w / 2), bh = std::max(1, h / 2);
  const double sx = double(bw) / gdk_pixbuf_get_width(badge_pb.get());
  const double sy = double(bh) / gdk_pixbuf_get_height(badge_pb.get());
  // At its own size the badge is copied pixel for pixel.
  const GdkInterpType interp = (sx == 1.0 && sy == 1.0) ? GDK_INTERP_NEAREST : GDK_INTERP_BILINEAR;
  gdk_pixbuf_composite(badge_pb.get(), base.get(), w - bw, h - bh, bw, bh, w - bw, h - bh, sx, sy, interp, opaque);
  return base;
}

icon_list badged_icons(const icon_list& icons, const image& badge) {
  icon_list out;
  if (icons.empty()) {
    if (auto icon = badged_icon(nullptr, badge)) out.push_back(std::move(icon));
    return out;
  }
  for (const auto& base : icons) {
    auto icon = badged_icon(base.get(), badge);
    if (!icon) return {};
    out.push_back(std::move(icon));
  }
  return out;
}

result<void> gtk_window::set_overlay_icon(std::optional<image> badge) {
  return on_main<void>([this, badge = std::move(badge)]() -> result<void> {
    GtkWindow* w = GTK_WINDOW(window_.get());
    if (!badge) {
      set_window_icons(w, default_icons_);
      return {};
    }
    auto icons = badged_icons(default_icons_, *badge);
    if (icons.empty()) return fail(errc::invalid_argument, "the badge is not a usable image");
    set_window_icons(w, icons);
    return {};
  });
}

}  // namespace norvel::shell::gtk::detail
