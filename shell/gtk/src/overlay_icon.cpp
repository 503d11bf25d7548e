// The taskbar badge on X11: the window icon (_NET_WM_ICON) is replaced by a copy with the badge
// drawn over its bottom-right corner, and the default icon is put back to remove it.
#include "overlay_icon.hpp"

#include <algorithm>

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

result<void> gtk_window::set_overlay_icon(std::optional<image> badge) {
  return on_main<void>([this, badge = std::move(badge)]() -> result<void> {
    GtkWindow* w = GTK_WINDOW(window_.get());
    if (!badge) {
      gtk_window_set_icon(w, default_icon_.get());
      return {};
    }
    auto icon = badged_icon(default_icon_.get(), *badge);
    if (!icon) return fail(errc::invalid_argument, "the badge is not a usable image");
    gtk_window_set_icon(w, icon.get());
    return {};
  });
}

}  // namespace norvel::shell::gtk::detail
