// Geometry of the client's windows, free of widgets: the picture's letter-box,
// the viewport, the host cursor, the edge push, extra-display window sizes and
// the stow panel's sizes, corners and saved frame.
#include <gtest/gtest.h>

#include "app/client/controls/SessionGeometry.h"
#include "app/client/ui/ExtraDisplay.h"
#include "app/client/ui/StowController.h"
#include "app/client/ui/StowFrames.h"

using namespace zuzoze;
using namespace vzclient;
namespace G = SessionGeometry;

namespace {

StreamDescription stream(int w, int h, std::optional<StreamRegion> region = {}, double dw = 0, double dh = 0) {
  StreamDescription s;
  s.width = w, s.height = h, s.region = region, s.desktopWidth = dw, s.desktopHeight = dh;
  return s;
}

}  // namespace

TEST(SessionGeometry, PictureIsLetterBoxed) {
  struct Case {
    std::optional<StreamDescription> stream;
    std::pair<double, double> video;
    Size bounds;
    Rect want;
  } cases[] = {
      {stream(1920, 1080), {0, 0}, {1000, 800}, {0, 118.75, 1000, 562.5}},
      // A region stream letter-boxes by the whole display's shape.
      {stream(1000, 1000, StreamRegion{0.1, 0.1, 0.3, 0.5}, 3008, 1692), {0, 0}, {3008, 2000}, {0, 154, 3008, 1692}},
      {std::nullopt, {800, 1600}, {1000, 1000}, {250, 0, 500, 1000}},
      {std::nullopt, {0, 0}, {640, 480}, {0, 0, 640, 480}},
      {stream(1920, 1080), {0, 0}, {0, 0}, {0, 0, 0, 0}},
  };
  for (auto& c : cases) EXPECT_EQ(G::videoRect(c.stream, c.video, c.bounds), c.want);
}

TEST(SessionGeometry, ViewportIsEvenPixels) {
  struct Case {
    double scale;
    std::int64_t w, h;
  } cases[] = {{1, 1000, 800}, {2, 2002, 1602}, {1.5, 1502, 1202}};
  for (auto& c : cases) {
    auto v = G::viewport({1001, 801}, c.scale, false);
    EXPECT_EQ(v, (Viewport{c.w, c.h, c.scale, "window"})) << c.scale;
  }
  EXPECT_EQ(G::viewport({100, 100}, 1, true).layout, "fullscreen");
}

TEST(SessionGeometry, PointsOverTheBarsClampToTheEdges) {
  Rect r{100, 0, 800, 600};
  EXPECT_EQ(G::normalized({20, 300}, r).x, 0);
  EXPECT_EQ(G::normalized({950, 300}, r).x, 65535);
  EXPECT_EQ(G::normalized({500, 300}, r), NormalizedPoint::fromFractions(0.5, 0.5));
  EXPECT_DOUBLE_EQ(G::fractions({20, 300}, r).x, -0.1);  // unclamped for following
}

TEST(SessionGeometry, HostCursor) {
  G::CursorInputs base;
  base.videoRect = {0, 100, 1000, 500};
  base.desktopWidth = 2000;
  base.shapes[7] = CursorShape{7, 16, 16, 2, 3, {}};
  base.mouseInside = true;
  base.lastMouse = Point{500, 300};

  auto placed = G::cursor(base);  // free mouse: at the local pointer, scaled 1000/2000 but not below 0.75
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->frame, (Rect{500 - 2 * 0.75, 300 - 3 * 0.75, 12, 12}));

  auto big = base;
  big.desktopWidth = 500;  // 1000 / 500 = 2
  EXPECT_EQ(G::cursor(big)->frame, (Rect{496, 294, 32, 32}));

  auto captured = base;
  captured.captured = true;
  captured.host = G::CursorInputs::Host{NormalizedPoint::fromFractions(0.25, 0.25), true, 7, false};
  captured.zoom = ViewZoom(2, 0, 0);  // the left half, magnified
  placed = G::cursor(captured);
  ASSERT_TRUE(placed);
  EXPECT_NEAR(placed->frame.x + 2 * 1.0, 500, 0.05);  // f = 1000 * 2 / 2000 = 1
  EXPECT_NEAR(placed->frame.y + 3 * 1.0, 350, 0.05);

  struct Hidden {
    const char* why;
    std::function<void(G::CursorInputs&)> change;
  } hidden[] = {
      {"card", [](auto& in) { in.cardShown = true; }},
      {"menu", [](auto& in) { in.menuOpen = true; }},
      {"in picture", [](auto& in) { in.host = G::CursorInputs::Host{{100, 100}, true, 7, true}; }},
      {"no shape", [](auto& in) { in.shapes.clear(); }},
      {"pointer outside", [](auto& in) { in.mouseInside = false; }},
      {"over the bar", [](auto& in) { in.lastMouse = Point{500, 50}; }},
      {"captured, host hid it", [](auto& in) {
         in.captured = true;
         in.host = G::CursorInputs::Host{{100, 100}, false, 7, false};
       }},
  };
  for (auto& h : hidden) {
    auto in = base;
    h.change(in);
    EXPECT_FALSE(G::cursor(in)) << h.why;
  }
}

TEST(SessionGeometry, EdgePushMarginsAndLanding) {
  const Rect screen{0, 0, 1920, 1080};  // bottom-up
  const Rect picture{0, 0, 1920, 1080};  // view, top-down, full screen
  struct Case {
    double dx, dy;
    Point m, p;
    std::optional<std::pair<int, int>> want;
  } cases[] = {
      {-3, 0, {1, 500}, {1, 580}, std::pair{-1, 0}},
      {-3, 0, {2, 500}, {2, 580}, std::nullopt},  // 1 point at the low side
      {3, 0, {1918, 500}, {1918, 580}, std::pair{1, 0}},  // 2 points at the high side
      {3, 0, {1917, 500}, {1917, 580}, std::nullopt},
      {0, -3, {900, 1078}, {900, 1}, std::pair{0, -1}},  // up: the top of the screen, the top of the view
      {0, 3, {900, 1}, {900, 1078}, std::pair{0, 1}},
      {-3, 0, {-5, 500}, {0, 580}, std::nullopt},  // off this screen
  };
  for (auto& c : cases) EXPECT_EQ(G::pushPastEdge(c.dx, c.dy, c.m, screen, c.p, picture), c.want) << c.m.x;

  const Rect r{100, 50, 800, 100};
  EXPECT_EQ(G::afterPush({-1, 0}, Point{110, 90}, r), (Point{900 - 40, 90}));
  EXPECT_EQ(G::afterPush({1, 0}, std::nullopt, r), (Point{140, 100}));
  EXPECT_EQ(G::afterPush({0, 1}, Point{5000, 0}, r), (Point{898, 75}));  // y inset min(100/4, 40)
}

TEST(ExtraDisplayWindow, SizeFromTheDisplaysShape) {
  const Size visible{1440, 875};
  EXPECT_EQ(ExtraDisplay::contentSize(16.0 / 9.0, visible), (Size{720, 405}));
  EXPECT_EQ(ExtraDisplay::contentSize(0.5, visible), (Size{398, 795}));
  EXPECT_EQ(ExtraDisplay::contentSize(1.6, std::nullopt), (Size{720, 450}));
  EXPECT_DOUBLE_EQ(ExtraDisplay::clampAspect(0.2), 0.3);
  EXPECT_DOUBLE_EQ(ExtraDisplay::clampAspect(6), 4);
  EXPECT_DOUBLE_EQ(ExtraDisplay::clampAspect(0), 0.3);
}

// Without aspect hints (Wayland) the window answers a resize with its display's shape: the side
// the drag changed more leads, and a size that has the shape stays, so the answer settles.
TEST(ExtraDisplayWindow, AResizeKeepsTheDisplaysShape) {
  const Size shape{720, 405};
  const struct {
    Size now, before, want;
  } cases[] = {
      {{900, 405}, {720, 405}, {900, 506}},   // the right edge dragged out: taller too
      {{720, 300}, {720, 405}, {533, 300}},   // the bottom edge dragged up: narrower too
      {{800, 500}, {720, 405}, {889, 500}},   // a corner, more down than out: the height leads
      {{1280, 720}, {720, 405}, {1280, 720}}, // the shape already
      {{801, 450}, {720, 405}, {801, 450}},   // within a point of it
      {{0, 450}, {720, 405}, {0, 450}},       // nothing to keep yet
  };
  for (auto& c : cases) EXPECT_EQ(ExtraDisplay::keptShape(c.now, c.before, {}, shape), c.want) << c.now.width << "x" << c.now.height;
  EXPECT_EQ(ExtraDisplay::keptShape({400, 900}, {398, 795}, {}, {398, 795}), (Size{451, 900}));  // a tall display
}

// GNOME's compositor, during its keyboard resize, sizes the window from the size it gave last, not
// from the window's answer, and says its last size again as the resize ends: the window keeps its
// answer and goes on from it, and never falls back to its size before the resize.
TEST(ExtraDisplayWindow, AResizeFromTheCompositorsOwnLastSizeKeepsTheAnswer) {
  const Size shape{800, 600};
  const struct {
    Size now, shown, sized, want;
  } cases[] = {
      {{606, 447}, {606, 455}, {606, 447}, {606, 455}},  // its last size again after a wider one
      {{596, 467}, {623, 467}, {596, 467}, {623, 467}},  // and after a taller one
      {{616, 447}, {606, 455}, {606, 447}, {616, 462}},  // one more step right from its own size
      {{616, 455}, {606, 455}, {606, 447}, {616, 462}},  // one more step right from the window's
      {{644, 457}, {644, 483}, {644, 447}, {609, 457}},  // a step down from its own size
  };
  for (auto& c : cases)
    EXPECT_EQ(ExtraDisplay::keptShape(c.now, c.shown, c.sized, shape), c.want) << c.now.width << "x" << c.now.height;
}

TEST(StowPanelGeometry, SizesAndTheDefaultCorner) {
  struct Case {
    double aspect;
    Size size;
  } cases[] = {{1.6, {320, 200}}, {4.0 / 3, {320, 240}}, {9.0 / 16, {180, 320}}, {5, {320, 89}}, {0.2, {128, 320}}};
  for (auto& c : cases) EXPECT_EQ(StowFrames::panelSize(c.aspect), c.size) << c.aspect;
  EXPECT_EQ(StowFrames::defaultFrame({320, 200}, {0, 25, 1440, 875}), (Rect{1100, 45, 320, 200}));
  EXPECT_DOUBLE_EQ(StowFrames::streamAspect(nullptr), 1.6);
}

TEST(StowPanelGeometry, SavedFrameText) {
  Rect r{1100, 45, 320, 200.5};
  EXPECT_EQ(StowFrames::rectText(r), "{{1100, 45}, {320, 200.5}}");
  EXPECT_EQ(StowFrames::parseRect(StowFrames::rectText(r)), r);
  for (auto bad : {"", "{{1, 2}, {3}}", "1 2 3 4", "{{a, 2}, {3, 4}}", "{{nan, 2}, {3, 4}}"})
    EXPECT_FALSE(StowFrames::parseRect(bad)) << bad;
}

TEST(StowPanelGeometry, StatusText) {
  using K = PlimModel::Screen::Kind;
  EXPECT_EQ(StowController::status({K::connecting, "Studio"}, std::nullopt), "Connecting to Studio…");
  EXPECT_EQ(StowController::status({K::waiting, "Waking it"}, "m"), "Waking it");
  EXPECT_EQ(StowController::status({K::start, ""}, "Ended."), "Ended.");
  EXPECT_EQ(StowController::status({K::start, ""}, std::nullopt), "Disconnected");
}
