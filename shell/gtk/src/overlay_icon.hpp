// Window icons: RGBA images as pixbufs, and the window icon with the unread badge over its
// bottom-right corner. Main thread.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "norvel/shell/gtk/handles.hpp"
#include "norvel/shell/geometry.hpp"

namespace norvel::shell::gtk::detail {

// A pixbuf holding a copy of `img`; empty when the image's size and bytes disagree.
[[nodiscard]] object_ptr<GdkPixbuf> pixbuf_of(const image& img);

// A copy of `base` (a transparent icon of the standard size when null) with `badge` drawn over
// its bottom-right quarter, scaled to half the icon's side; empty when the badge is not a usable
// image.
[[nodiscard]] object_ptr<GdkPixbuf> badged_icon(GdkPixbuf* base, const image& badge);

}  // namespace norvel::shell::gtk::detail
