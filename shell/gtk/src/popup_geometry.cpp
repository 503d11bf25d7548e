#include "popup_geometry.hpp"

#include <algorithm>

namespace norvel::shell::gtk::detail {

namespace {

// One dimension of a new window's size: `requested` stands for what the request named unless it
// is the opener's own (then nothing was named, or exactly what a default gives).
int dimension(bool named, int requested, int opener, std::optional<int> minimum) {
  if (named && requested > 0 && requested != opener) return requested;
  return minimum ? std::max(opener, *minimum) : opener;
}

// The start of a span of `length` inside [area_start, area_start + area_length).
int fit_span(int start, int length, int area_start, int area_length) {
  return std::clamp(start, area_start, area_start + area_length - length);
}

}  // namespace

extent new_window_size(bool request_names_size, extent requested, extent opener, std::optional<extent> minimum) {
  return {dimension(request_names_size, requested.width, opener.width,
                    minimum ? std::optional<int>(minimum->width) : std::nullopt),
          dimension(request_names_size, requested.height, opener.height,
                    minimum ? std::optional<int>(minimum->height) : std::nullopt)};
}

rectangle fit_in_area(rectangle frame, rectangle area) {
  if (area.width <= 0 || area.height <= 0) return frame;
  rectangle fitted = frame;
  fitted.width = std::min(frame.width, area.width);
  fitted.height = std::min(frame.height, area.height);
  fitted.x = fit_span(frame.x, fitted.width, area.x, area.width);
  fitted.y = fit_span(frame.y, fitted.height, area.y, area.height);
  return fitted;
}

}  // namespace norvel::shell::gtk::detail
