// Which edge or corner of a frameless window a point on its border resizes.
#include <gtest/gtest.h>

#include "drag.hpp"

namespace norvel::shell::gtk::detail {
namespace {

TEST(resize_grip, the_border_resizes_by_its_edges_and_corners) {
  constexpr int w = 800, h = 600, b = resize_border_width, c = resize_corner_length;
  struct point_case {
    int x, y;
    bool found;
    GdkWindowEdge edge;
  };
  const point_case cases[] = {
      {0, 0, true, GDK_WINDOW_EDGE_NORTH_WEST},
      {w - 1, 0, true, GDK_WINDOW_EDGE_NORTH_EAST},
      {0, h - 1, true, GDK_WINDOW_EDGE_SOUTH_WEST},
      {w - 1, h - 1, true, GDK_WINDOW_EDGE_SOUTH_EAST},
      {w / 2, 0, true, GDK_WINDOW_EDGE_NORTH},
      {w / 2, b - 1, true, GDK_WINDOW_EDGE_NORTH},
      {w / 2, h - b, true, GDK_WINDOW_EDGE_SOUTH},
      {0, h / 2, true, GDK_WINDOW_EDGE_WEST},
      {w - b, h / 2, true, GDK_WINDOW_EDGE_EAST},
      // A corner's grip reaches along both of its edges, but not into the window.
      {c - 1, h - 1, true, GDK_WINDOW_EDGE_SOUTH_WEST},
      {c, h - 1, true, GDK_WINDOW_EDGE_SOUTH},
      {w - 1, h - c, true, GDK_WINDOW_EDGE_SOUTH_EAST},
      {w - 1, h - c - 1, true, GDK_WINDOW_EDGE_EAST},
      {c - 1, c - 1, false, {}},
      {b, b, false, {}},
      {w / 2, h / 2, false, {}},
      {w - b - 1, h / 2, false, {}},
      // Outside the window.
      {-1, 0, false, {}},
      {w, h / 2, false, {}},
      {w / 2, h, false, {}},
  };
  for (const auto& t : cases) {
    const auto grip = resize_grip_at(t.x, t.y, w, h);
    EXPECT_EQ(grip.found, t.found) << t.x << "," << t.y;
    if (t.found && grip.found) {
      EXPECT_EQ(grip.edge, t.edge) << t.x << "," << t.y;
    }
  }
}

}  // namespace
}  // namespace norvel::shell::gtk::detail
