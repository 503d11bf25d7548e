// The size and place of a window that a page opened, where its request leaves them to the shell.
// Pure functions on logical pixels; any thread.
#pragma once

#include <optional>

namespace norvel::shell::gtk::detail {

struct extent {
  int width = 0;
  int height = 0;
  friend bool operator==(const extent&, const extent&) = default;
};

struct rectangle {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const rectangle&, const rectangle&) = default;
};

// The inner size of a new window. A script's `window.open` comes with the size the engine worked
// out for it: what its features named, the opener's size where they named nothing. A link or a
// form with a target names no size (`request_names_size` false; the engine then offers a
// placeholder). A dimension the request left open takes the opener's, and no less than
// `minimum`: such a window is as usable as the one it came from.
[[nodiscard]] extent new_window_size(bool request_names_size, extent requested, extent opener,
                                     std::optional<extent> minimum);

// `frame` (a window with its frame, in the desktop's coordinates) moved, and made smaller where it
// is larger, so that it lies wholly inside `area` (the work area of its monitor).
[[nodiscard]] rectangle fit_in_area(rectangle frame, rectangle area);

}  // namespace norvel::shell::gtk::detail
