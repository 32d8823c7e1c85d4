#include <gtest/gtest.h>

#include <cmath>

#include "kit/input/DisplayArrangement.h"
#include "kit/input/ViewZoom.h"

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

namespace {
void expectZoom(const ViewZoom& got, const ViewZoom& want, const char* what) {
  EXPECT_NEAR(got.scale, want.scale, 1e-9) << what;
  EXPECT_NEAR(got.x, want.x, 1e-9) << what;
  EXPECT_NEAR(got.y, want.y, 1e-9) << what;
}
}  // namespace

TEST(ViewZoom, StartsFromTheStreamedRegion) {
  const struct {
    std::optional<StreamRegion> region;
    ViewZoom zoom;
  } cases[] = {
      {std::nullopt, {1, 0, 0}},
      {StreamRegion::whole, {1, 0, 0}},
      {StreamRegion{0.25, 0.25, 0.5, 0.5}, {2, 0.25, 0.25}},
      {StreamRegion{0.9, -0.2, 0.5, 0.005}, {2, 0.5, 0}},  // normalised first
      {StreamRegion{0.2, 0.2, INFINITY, 0.5}, {1, 0, 0}},
      {StreamRegion{0.95, 0.5, 0.05, 0.05}, {8, 0.875, 0.5}},  // never deeper than 8
  };
  for (const auto& c : cases) expectZoom(ViewZoom(c.region), c.zoom, "init");
}

TEST(ViewZoom, PinchKeepsTheFocusAndClampsTheScale) {
  const struct {
    const char* what;
    ViewZoom from;
    double factor, fx, fy;
    ViewZoom to;
  } cases[] = {
      {"out to whole", {1.8, 0.3, 0.3}, 0.5, 0.5, 0.5, {1, 0, 0}},
      {"just above 1 snaps to 1", {1, 0, 0}, 1.0009, 0.5, 0.5, {1, 0, 0}},
      {"capped at 8", {4, 0, 0}, 3, 0, 0, {8, 0, 0}},
      {"centre focus", {1, 0, 0}, 2, 0.5, 0.5, {2, 0.25, 0.25}},
      {"corner focus stays in the corner", {1, 0, 0}, 2, 1, 1, {2, 0.5, 0.5}},
      {"focus point stays put", {2, 0.25, 0.25}, 2, 0.25, 0.75, {4, 0.25 + 0.125 - 0.0625, 0.25 + 0.375 - 0.1875}},
      {"not a number", {2, 0.25, 0.25}, NAN, 0.5, 0.5, {1, 0, 0}},
  };
  for (const auto& c : cases) expectZoom(c.from.pinched(c.factor, c.fx, c.fy), c.to, c.what);
}

TEST(ViewZoom, MovingCentringAndFollowingStayOnTheDisplay) {
  const ViewZoom z(2, 0.25, 0.25);
  expectZoom(z.centred(0.9, 0.1), {2, 0.5, 0}, "centred clamps");
  expectZoom(z.moved(-1, 0.1), {2, 0, 0.35}, "moved clamps");
  expectZoom(ViewZoom(1, 0, 0).moved(0.3, 0.3), {1, 0, 0}, "whole display cannot move");
  EXPECT_TRUE(z.shows(0.25, 0.75));
  EXPECT_FALSE(z.shows(0.76, 0.5));
  expectZoom(ViewZoom(2, 0, 0).following(0.6, 0.1, 0.04), {2, 0.12, 0}, "following right edge");
  expectZoom(ViewZoom(2, 0.5, 0.5).following(0.51, 0.4, 0.04), {2, 0.49, 0.38}, "following both axes");
  expectZoom(ViewZoom(1, 0, 0).following(0.99, 0.99, 0.04), {1, 0, 0}, "not magnified");
  expectZoom(ViewZoom(2, 0.25, 0.25).carried({0.5, 0.5}, {0.7, 0.5}, 0.04), {2, 0.35, 0.25}, "carried");
  expectZoom(ViewZoom(4, 0, 0).carried({0, 0}, {1, 1}, 0.04), {4, 0.75, 0.75}, "carried across the display");
}

TEST(ViewZoom, RegionToRequestAndServed) {
  const struct {
    ViewZoom zoom;
    std::optional<StreamRegion> region;
  } requests[] = {
      {{1, 0, 0}, std::nullopt},
      {{1.5, 0, 0}, std::nullopt},  // side 1.0: the whole display anyway
      {{2, 0.5, 0.5}, StreamRegion{0.25, 0.25, 0.75, 0.75}},
      {{4, 0.5, 0.5}, StreamRegion{0.4375, 0.4375, 0.375, 0.375}},
      {{8, 0, 0.875}, StreamRegion{0, 0.8125, 0.1875, 0.1875}},
  };
  for (const auto& r : requests) {
    const auto got = r.zoom.regionToRequest();
    ASSERT_EQ(got.has_value(), r.region.has_value());
    if (got) {
      EXPECT_NEAR(got->x, r.region->x, 1e-12);
      EXPECT_NEAR(got->y, r.region->y, 1e-12);
      EXPECT_NEAR(got->width, r.region->width, 1e-12);
      EXPECT_NEAR(got->height, r.region->height, 1e-12);
      EXPECT_TRUE(r.zoom.served(got));  // what it asks for serves it
    }
  }
  const ViewZoom z(4, 0.5, 0.5);
  const struct {
    ViewZoom zoom;
    std::optional<StreamRegion> region;
    bool served;
  } cases[] = {
      {z, StreamRegion{0.4375, 0.4375, 0.5, 0.5}, true},     // 0.5 <= 1.34 x 0.375
      {z, StreamRegion{0.4375, 0.4375, 0.51, 0.51}, false},  // too coarse
      {z, StreamRegion{0.5004, 0.5004, 0.3, 0.3}, true},     // within the tolerance
      {z, StreamRegion{0.501, 0.5, 0.3, 0.3}, false},        // misses the visible part
      {z, std::nullopt, false},                              // whole display: too coarse
      {{1, 0, 0}, std::nullopt, true},
      {{1, 0, 0}, StreamRegion{0, 0, 0.5, 0.5}, false},
      {{1.5, 0, 0}, StreamRegion::whole, false},             // only nothing means whole
  };
  for (const auto& c : cases) EXPECT_EQ(c.zoom.served(c.region), c.served);
}

TEST(ViewZoom, PlaceAndDisplayPointAreInverse) {
  const ViewZoom z(2, 0.25, 0.25);
  const Rect bounds{10, 20, 200, 100};
  expectRect(z.place({0.25, 0.25, 0.5, 0.5}, bounds), bounds);
  expectRect(z.place({0.5, 0.5, 0.1, 0.1}, bounds), {110, 70, 40, 20});
  const auto p = z.displayPoint({110, 70}, bounds);
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->x, 0.5, 1e-12);
  EXPECT_NEAR(p->y, 0.5, 1e-12);
  EXPECT_EQ(z.displayPoint({0, 0}, {0, 0, 0, 100}), std::nullopt);
  EXPECT_EQ(z.displayPoint({0, 0}, {0, 0, 100, -1}), std::nullopt);
  const double details[][2] = {{1, 1}, {1.05, 1}, {1.06, 1.5}, {1.5, 1.5}, {2, 2}, {2.5, 3}, {3, 3}, {3.01, 4}, {8, 4}};
  for (const auto& d : details) EXPECT_EQ(ViewZoom(d[0], 0, 0).detail(), d[1]) << d[0];
}
