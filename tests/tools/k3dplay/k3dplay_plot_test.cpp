// k3dplay's picture: labels stay legible, inside the frame and clear of each other.
#include <gtest/gtest.h>

#include "tools/k3dplay/plot.h"

namespace {

using k3dplay::PlotBox;

TEST(Labels, OfCloseAnchorsDoNotOverlapAndStayInsideTheFrame) {
  const PlotBox frame{0, 0, 600, 600};
  std::vector<PlotBox> placed;
  // Six sources within a few pixels of each other, as a cluster around the listener looks.
  for (int i = 0; i < 6; ++i) k3dplay::place_label(frame, placed, 300 + i, 300 + 2 * i, 80, 13);
  ASSERT_EQ(placed.size(), 6u);
  for (std::size_t a = 0; a < placed.size(); ++a) {
    EXPECT_TRUE(placed[a].inside(frame)) << a;
    for (std::size_t b = a + 1; b < placed.size(); ++b)
      EXPECT_FALSE(placed[a].overlaps(placed[b])) << a << " and " << b;
  }
}

TEST(Labels, AtTheEdgesAreMovedInsideTheFrame) {
  const PlotBox frame{70, 70, 600, 600};
  std::vector<PlotBox> placed;
  for (const auto& [x, y] : {std::pair{669.0, 300.0}, std::pair{71.0, 71.0},
                             std::pair{669.0, 669.0}, std::pair{400.0, 669.5}}) {
    const PlotBox b = k3dplay::place_label(frame, placed, x, y, 120, 13);
    EXPECT_TRUE(b.inside(frame)) << x << ", " << y;
  }
}

}  // namespace
