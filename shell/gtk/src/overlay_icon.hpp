// Window icons: RGBA images as pixbufs, the window's icon list in the sizes the desktop picks
// from, and the icons with the unread badge over their bottom-right corner. Main thread.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <vector>

#include "norvel/shell/context.hpp"
#include "norvel/shell/geometry.hpp"
#include "norvel/shell/gtk/handles.hpp"

namespace norvel::shell::gtk::detail {

// A window's icon in several sizes, one pixbuf each, smallest first.
using icon_list = std::vector<object_ptr<GdkPixbuf>>;

// A pixbuf holding a copy of `img`; empty when the image's size and bytes disagree.
[[nodiscard]] object_ptr<GdkPixbuf> pixbuf_of(const image& img);

// The default window icon of `ctx` with its further sizes, one pixbuf per size, smallest first;
// empty when the context holds no default icon.
[[nodiscard]] icon_list default_icons(const context& ctx);

// Gives `window` the icons of `icons` (the window manager and the desktop pick the size they
// show); an empty list leaves the window without an icon of its own.
void set_window_icons(GtkWindow* window, const icon_list& icons);

// A copy of `base` (a transparent icon of the standard size when null) with `badge` drawn over
// its bottom-right quarter, scaled to half the icon's side; empty when the badge is not a usable
// image.
[[nodiscard]] object_ptr<GdkPixbuf> badged_icon(GdkPixbuf* base, const image& badge);

// Every icon of `icons` with `badge` drawn on it (one transparent icon of the standard size with
// the badge when `icons` is empty); empty when the badge is not a usable image.
[[nodiscard]] icon_list badged_icons(const icon_list& icons, const image& badge);

}  // namespace norvel::shell::gtk::detail
