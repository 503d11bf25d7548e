// The size of a window a page opened where its request names none, and its place inside the work
// area of its monitor.
#include <gtest/gtest.h>

#include "popup_geometry.hpp"

namespace norvel::shell::gtk::detail {

// GoogleTest finds these printers by argument-dependent lookup, so they sit in the namespace of
// extent and rectangle; a failed EXPECT_EQ then shows 800x600 or 800x600+100+100 instead of raw
// bytes.
void PrintTo(const extent& e, std::ostream* out) { *out << e.width << "x" << e.height; }
void PrintTo(const rectangle& r, std::ostream* out) { *out << r.width << "x" << r.height << "+" << r.x << "+" << r.y; }

namespace {

// The opener's size and the opener's minimum used throughout the cases below.
constexpr extent main_window{1400, 900};
constexpr extent main_minimum{810, 510};

TEST(popup_geometry, a_size_the_request_leaves_open_is_the_openers_and_never_below_the_minimum) {
  struct size_case {
    const char* name;
    bool names_size;
    extent requested;  // as the engine offers it
    extent opener;
    std::optional<extent> minimum;
    extent expected;
  };
  // The rows fix these outcomes: with no size named, the opener's size is used and raised to the
  // minimum when there is one (400x300 against 810x510 gives 810x510). A size the page names is
  // kept even below the minimum (300x200 stays 300x200). A 0x0 request falls back to the opener's
  // size.
  const size_case cases[] = {
      {"a link with a target: the engine's placeholder", false, {100, 100}, main_window, main_minimum, main_window},
      {"a link from a small window", false, {100, 100}, {400, 300}, main_minimum, {810, 510}},
      {"a link from a window with no minimum", false, {100, 100}, {400, 300}, std::nullopt, {400, 300}},
      {"window.open without features: the opener's size", true, main_window, main_window, main_minimum, main_window},
      {"window.open without features from a small window", true, {400, 300}, {400, 300}, main_minimum, {810, 510}},
      {"window.open with a size", true, {500, 400}, main_window, main_minimum, {500, 400}},
      {"a size below the minimum is the page's to ask", true, {300, 200}, main_window, main_minimum, {300, 200}},
      {"only a width named", true, {300, 300}, {400, 300}, main_minimum, {300, 510}},
      {"no size at all from the engine", true, {0, 0}, main_window, main_minimum, main_window},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE adds the case's name to any failure, since every row runs through this one
    // assertion.
    EXPECT_EQ(new_window_size(c.names_size, c.requested, c.opener, c.minimum), c.expected);
  }
}

TEST(popup_geometry, a_window_is_moved_and_if_need_be_shrunk_into_the_work_area) {
  // Fields run x, y, width, height, so the work area spans y 30 to 1000.
  constexpr rectangle area{0, 30, 1920, 970};  // a bar of 30 at the top, 80 at the bottom
  struct place_case {
    const char* name;
    rectangle frame;
    rectangle expected;
  };
  // Worked row: "off the right and the bottom edge" at 1800,900 with size 502x425 moves to x
  // 1920−502 = 1418 and y 1000−425 = 575 and keeps its size. Only a frame larger than the area is
  // shrunk, to the area's own width or height, and then placed at its edge.
  const place_case cases[] = {
      {"inside already", {100, 100, 800, 600}, {100, 100, 800, 600}},
      {"its bottom under the lower bar", {500, 195, 1402, 925}, {500, 75, 1402, 925}},
      {"above the upper bar", {10, 0, 502, 425}, {10, 30, 502, 425}},
      {"off the right and the bottom edge", {1800, 900, 502, 425}, {1418, 575, 502, 425}},
      {"off the left edge", {-300, 100, 800, 600}, {0, 100, 800, 600}},
      {"taller than the work area", {0, 30, 1402, 1000}, {0, 30, 1402, 970}},
      {"larger than the work area both ways", {-10, -10, 3000, 2000}, {0, 30, 1920, 970}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_in_area(c.frame, area), c.expected);
  }
  // A monitor that reports no work area leaves the window where it is.
  EXPECT_EQ(fit_in_area({-300, 100, 800, 600}, {0, 0, 0, 0}), (rectangle{-300, 100, 800, 600}));
}

}  // namespace
}  // namespace norvel::shell::gtk::detail
