#include <gtest/gtest.h>

#include "kit/input/DisplayArrangement.h"

using namespace zuzoze;

namespace {
void expectRect(const Rect& got, const Rect& want) {
  EXPECT_NEAR(got.x, want.x, 1e-9);
  EXPECT_NEAR(got.y, want.y, 1e-9);
  EXPECT_NEAR(got.width, want.width, 1e-9);
  EXPECT_NEAR(got.height, want.height, 1e-9);
}
}  // namespace

TEST(DisplayArrangement, FitsTheUnionCentredWithInsetTiles) {
  const struct {
    std::vector<Rect> displays;
    Size panel;
    std::vector<Rect> tiles;
  } cases[] = {
      {{}, {300, 200}, {}},
      // s = 280 / 1920; the display is 280 x 157.5 at (10, 21.25), inset by 4.
      {{{0, 0, 1920, 1080}}, {300, 200}, {{14, 25.25, 272, 149.5}}},
      // Two side by side, union 2000 x 1000 at (-1000, 0): s = 0.14, 280 x 140 at (10, 30).
      {{{0, 0, 1000, 1000}, {-1000, 200, 1000, 500}},
       {300, 200},
       {{154, 34, 132, 132}, {14, 62, 132, 62}}},
      // A tiny display gets a quarter of its scaled side as inset, not gap / 2.
      {{{0, 0, 1000, 1000}, {1000, 0, 40, 40}},
       {300, 200},
       {{60.4, 14, 172, 172}, {238.2, 11.8, 3.6, 3.6}}},
      // No width: every tile is the padded area; a narrow panel leaves it 1 wide.
      {{{5, 5, 0, 100}}, {300, 200}, {{10, 10, 280, 180}}},
      {{{5, 5, 0, 100}, {5, 0, 0, 0}}, {15, 200}, {{10, 10, 1, 180}, {10, 10, 1, 180}}},
  };
  for (const auto& c : cases) {
    const auto tiles = DisplayArrangement::fit(c.displays, c.panel, 10, 8);
    ASSERT_EQ(tiles.size(), c.tiles.size());
    for (std::size_t k = 0; k < tiles.size(); ++k) expectRect(tiles[k], c.tiles[k]);
  }
}
