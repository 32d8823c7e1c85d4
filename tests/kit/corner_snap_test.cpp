#include <gtest/gtest.h>

#include "kit/input/ClickCounter.h"
#include "kit/input/CornerSnap.h"
#include "kit/input/FocusFollow.h"

using namespace zuzoze;
using CornerSnap::Screen;
using CornerSnap::TrailSample;

TEST(CornerSnap, VelocityNeedsASpanAndARecentLastSample) {
  const struct {
    std::vector<TrailSample> trail;
    double letGoAt;
    Vector v;
  } cases[] = {
      {{}, 1.0, {}},
      {{{{5, 5}, 1.0}}, 1.0, {}},                                   // one sample: span 0
      {{{{0, 0}, -0.011}, {{11, -22}, 0.0}}, 0.04, {1000, -2000}},  // ends 0.04 s before release
      {{{{0, 0}, -0.011}, {{11, -22}, 0.0}}, 0.05, {}},             // ends 0.05 s before release
      {{{{0, 0}, 0.0}, {{1, 0}, 0.005}, {{10, 0}, 0.01}}, 0.01, {}},  // span 0.01 is not above 0.01
  };
  for (const auto& c : cases) {
    const Vector v = CornerSnap::velocity(c.trail, c.letGoAt);
    EXPECT_NEAR(v.dx, c.v.dx, 1e-6);
    EXPECT_NEAR(v.dy, c.v.dy, 1e-6);
  }
  EXPECT_EQ(CornerSnap::rest({100, 100}, {100, -200}), (Point{135, 30}));
}

TEST(CornerSnap, ScreenUnderPointElseNearestElseFirst) {
  const Screen left{{0, 0, 100, 100}, {0, 10, 100, 90}};
  const Screen right{{200, 0, 100, 100}, {200, 0, 100, 100}};
  const Screen overlap{{50, 0, 100, 100}, {50, 0, 100, 100}};
  EXPECT_EQ(CornerSnap::screen({10, 10}, {}), std::nullopt);
  EXPECT_EQ(CornerSnap::screen({120, 50}, {left, right}), left);    // 20 from left, 80 from right
  EXPECT_EQ(CornerSnap::screen({170, 50}, {left, right}), right);   // 70 vs 30
  EXPECT_EQ(CornerSnap::screen({150, 50}, {right, left}), right);   // a tie: the earlier wins
  EXPECT_EQ(CornerSnap::screen({60, 50}, {left, overlap}), left);   // inside both: list order
  EXPECT_EQ(CornerSnap::screen({310, 130}, {left, right}), right);  // diagonal distance
}

TEST(CornerSnap, FrameSnapsToTheNearestCornerOfTheVisibleArea) {
  const std::vector<Screen> screens{{{0, 0, 1000, 800}, {0, 25, 1000, 700}}};  // visible mid (500, 375)
  const Size panel{200, 100};
  const struct {
    Point p;
    Rect frame;
  } cases[] = {
      {{10, 30}, {20, 45, 200, 100}},
      {{900, 30}, {780, 45, 200, 100}},
      {{100, 700}, {20, 605, 200, 100}},   // p.x < midX, p.y > midY
      {{900, 700}, {780, 605, 200, 100}},
      {{500, 375}, {20, 45, 200, 100}},    // on both middle lines: minimum sides
      {{1500, 2000}, {780, 605, 200, 100}},  // off every screen: the nearest one
  };
  for (const auto& c : cases) EXPECT_EQ(CornerSnap::frame(panel, c.p, screens, 20), c.frame);
  EXPECT_EQ(CornerSnap::frame(panel, {0, 0}, {}, 20), std::nullopt);
}

TEST(FocusFollow, FollowsAConfirmedChangeSoonAfterInputToAnotherDisplay) {
  using F = FocusFollow::Focus;
  const F a{1, 10}, b{2, 20}, c{3, 10};
  FocusFollow f;
  // The very first confirmed focus is accepted silently.
  EXPECT_EQ(f.observe(a, 10, 0.1), std::nullopt);
  EXPECT_EQ(f.observe(a, 20, 0.1), std::nullopt);
  EXPECT_EQ(f.settled(), FocusFollow::Seen(a));
  // A change needs two observations in a row.
  EXPECT_EQ(f.observe(b, 10, 1.5), std::nullopt);
  EXPECT_EQ(f.observe(b, 10, 1.5), 20u);
  // Too long after input: accepted but not followed, and not followed later.
  EXPECT_EQ(f.observe(c, 20, 2.5), std::nullopt);
  EXPECT_EQ(f.observe(c, 20, 2.5), std::nullopt);
  EXPECT_EQ(f.observe(c, 20, 0.0), std::nullopt);
  EXPECT_EQ(f.settled(), FocusFollow::Seen(c));
  // Exactly 2 s counts; same display or no input time does not move.
  f.settle(a);
  f.observe(b, 10, 2.0);
  EXPECT_EQ(f.observe(b, 10, 2.0), 20u);
  f.observe(a, 10, std::nullopt);
  EXPECT_EQ(f.observe(a, 10, std::nullopt), std::nullopt);
  f.observe(c, 10, 0.5);
  EXPECT_EQ(f.observe(c, 10, 0.5), std::nullopt);
}

TEST(FocusFollow, GoingToNoFocusAndBackNeedsTwoObservationsEachWay) {
  using F = FocusFollow::Focus;
  const F a{1, 10};
  FocusFollow f;
  f.settle(a);
  EXPECT_EQ(f.observe(std::nullopt, 10, 0.1), std::nullopt);
  EXPECT_EQ(f.settled(), FocusFollow::Seen(a));
  EXPECT_EQ(f.observe(a, 10, 0.1), std::nullopt);  // back before confirmation: candidate dropped
  EXPECT_EQ(f.observe(std::nullopt, 10, 0.1), std::nullopt);
  EXPECT_EQ(f.observe(std::nullopt, 10, 0.1), std::nullopt);
  EXPECT_EQ(f.settled(), FocusFollow::Seen(std::optional<F>{}));
  f.observe(F{5, 30}, 10, 0.1);
  // Nothing was focused before, so the new focus is accepted without moving.
  EXPECT_EQ(f.observe(F{5, 30}, 10, 0.1), std::nullopt);
  EXPECT_EQ(f.settled(), FocusFollow::Seen(F{5, 30}));
}

// A click on a window of display 10 took the focus from one on display 20, and the client
// picked display 20 before the change was confirmed: the change is settled on, not followed.
// Following comes back for a change first seen after both an input of the client and a look
// that saw the focus unchanged came after the pick.
TEST(FocusFollow, AChangeBegunBeforeTheClientsPickDoesNotTakeItBack) {
  using F = FocusFollow::Focus;
  const F onB{3, 20}, onA{2, 10};
  {
    FocusFollow f;
    f.settle(onB);
    f.input();
    EXPECT_EQ(f.observe(onA, 10, 0.05), std::nullopt);
    f.pick();
    EXPECT_EQ(f.candidate(), std::nullopt);
    EXPECT_EQ(f.observe(onA, 20, 0.2), std::nullopt);
    EXPECT_EQ(f.observe(onA, 20, 0.35), std::nullopt);
    EXPECT_EQ(f.settled(), FocusFollow::Seen(onA));
    EXPECT_EQ(f.observe(onA, 20, 0.5), std::nullopt);
  }
  // After a pick of display 20 with onB settled: the steps, then the new focus onA seen (once
  // unless the steps saw it already, then again), and whether that moves the stream.
  enum Step { input, unchanged, settle, seen, pick };
  const struct {
    std::vector<Step> steps;
    bool followed;
  } cases[] = {
      {{input, unchanged}, true},
      {{unchanged, input}, true},
      {{input, settle}, true},          // a new burst of input looks afresh
      {{input}, false},                 // the change may be the earlier click's
      {{unchanged}, false},             // no input of the client since the pick
      {{seen, input}, false},           // first seen while held back
      {{input, unchanged, pick}, false},  // a second pick holds back again
  };
  for (const auto& c : cases) {
    FocusFollow f;
    f.settle(onB);
    f.pick();
    for (const Step s : c.steps) switch (s) {
        case input: f.input(); break;
        case unchanged: EXPECT_EQ(f.observe(onB, 20, 0.1), std::nullopt); break;
        case settle: f.settle(onB); break;
        case seen: EXPECT_EQ(f.observe(onA, 20, 0.1), std::nullopt); break;
        case pick: f.pick(); break;
      }
    if (!f.candidate()) {
      EXPECT_EQ(f.observe(onA, 20, 0.1), std::nullopt);
    }
    EXPECT_EQ(f.observe(onA, 20, 0.1), c.followed ? std::optional<std::uint32_t>(10) : std::nullopt)
        << ::testing::PrintToString(c.steps);
  }
}

TEST(ClickCounter, CountsWithinIntervalAndSlopInclusive) {
  ClickCounter c(0.5, 8);
  const struct {
    double x, y, at;
    int count;
  } presses[] = {
      {100, 100, 1.0, 1}, {108, 92, 1.5, 2},   // exactly interval and slop away
      {108, 92, 1.6, 3},  {108, 92, 1.7, 4},   // no upper bound
      {117, 92, 1.8, 1},                       // 9 points away
      {117, 92, 2.31, 1},                      // 0.51 s later
  };
  for (const auto& p : presses) EXPECT_EQ(c.press(p.x, p.y, p.at), p.count) << p.at;
}
