// The gesture self-test's scripts against a recording system (fake clock, scripted thumbnails
// and desktop numbers), its picture comparisons and verdicts, and the recording's lines.
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <optional>
#include <variant>

#include "app/host/selftest/FakeGestureSystem.h"
#include "app/host/selftest/GestureSelfTest.h"
#include "tests/app/host/LogLines.h"

using vzhost::FakeGestureSystem;
using vzhost::GestureSelfTest;
using zuzoze::GestureEvent;
using zuzoze::GesturePhase;
using Thumbnail = GestureSelfTest::Thumbnail;

namespace {

std::vector<std::string> selfTestLines(vztest::LogLines& log, const std::string& prefix = "self-test: ") {
  std::vector<std::string> out;
  for (const auto& l : log.all())
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

using Rgb = std::array<std::uint8_t, 3>;

// A 160 x 100 colour picture of one colour with `rows` of the block where banners show in
// another: at the top right rows 0-29 of columns 110-159, at the top centre columns 55-104, at
// the bottom right rows 70-99. `columns` of the block only, from its left.
GestureSelfTest::Picture painted(Rgb ground, Rgb block, int rows = 30,
                                 platform::BannerPlace place = platform::BannerPlace::topRight, int columns = 50) {
  GestureSelfTest::Picture p;
  for (int i = 0; i < 160 * 100; ++i) p.insert(p.end(), ground.begin(), ground.end());
  const int left = place == platform::BannerPlace::topCentre ? 55 : 110;
  const int top = place == platform::BannerPlace::bottomRight ? 70 : 0;
  for (int y = top; y < top + rows; ++y)
    for (int x = left; x < left + columns; ++x) std::copy(block.begin(), block.end(), p.begin() + (y * 160 + x) * 3);
  return p;
}

// The same in greys.
GestureSelfTest::Picture withCorner(std::uint8_t ground, std::uint8_t corner, int cornerRows = 30,
                                    platform::BannerPlace place = platform::BannerPlace::topRight) {
  return painted({ground, ground, ground}, {corner, corner, corner}, cornerRows, place);
}

// Where the script put the pointer for the swipe: the last move before the first scroll.
std::optional<zuzoze::NormalizedPoint> ontoBanner(const FakeGestureSystem& s) {
  std::optional<zuzoze::NormalizedPoint> onto;
  for (const auto& i : s.inputs) {
    if (std::holds_alternative<vzhost::hostinput::Scroll>(i.event)) break;
    if (auto* m = std::get_if<vzhost::hostinput::MoveTo>(&i.event)) onto = m->point;
  }
  return onto;
}

}  // namespace

TEST(GestureSelfTest, PlainRunPostsAPinchAndARotationThenQuitsAbout3Point4SecondsAfterTheWindow) {
  vztest::LogLines log;
  FakeGestureSystem s;
  s.pointerAt = {10, 20};  // near the edge: the window is not kept on the screen
  GestureSelfTest::runScript(s, false);

  EXPECT_EQ(selfTestLines(log), (std::vector<std::string>{
                                    "self-test: trusted for input: true",
                                    "self-test: pointer is over the probe window",
                                    "self-test: posting pinch (+0.10, +0.05)",
                                    "self-test: pointer is over the probe window",
                                    "self-test: posting rotation (4, -2 degrees)",
                                    "self-test: done",
                                }));
  EXPECT_EQ(s.probeFrames.front(), (zuzoze::Rect{-140, -80, 300, 200}));
  using K = GestureEvent::Kind;
  using P = GesturePhase;
  const std::vector<std::pair<double, GestureEvent>> want{
      {1.55, {K::zoom, 0, P::began}},   {1.65, {K::zoom, 0.10, P::changed}}, {1.75, {K::zoom, 0.05, P::changed}},
      {1.85, {K::zoom, 0, P::ended}},   {2.30, {K::rotate, 0, P::began}},    {2.40, {K::rotate, 4, P::changed}},
      {2.50, {K::rotate, -2, P::changed}}, {2.60, {K::rotate, 0, P::ended}},
  };
  const auto got = s.gestures();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i].first, want[i].first, 1e-9) << i;
    EXPECT_EQ(got[i].second, want[i].second) << i;
  }
  ASSERT_TRUE(s.shownAt && s.terminatedAt);
  EXPECT_NEAR(*s.terminatedAt - *s.shownAt, 3.4, 1e-9);
  EXPECT_EQ(s.calls, (std::vector<std::string>{"show", "move", "activate", "move", "close", "terminate"}));
}

TEST(GestureSelfTest, UntrustedAndAwayFromThePointerStillRunsToTheEnd) {
  vztest::LogLines log;
  FakeGestureSystem s;
  s.isTrusted = false;
  s.pointerOverProbe = false;
  GestureSelfTest::runScript(s, false);
  const auto lines = selfTestLines(log);
  EXPECT_EQ(lines.front(), "self-test: trusted for input: false");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "self-test: pointer is NOT over the probe window"), 2);
  EXPECT_EQ(lines.back(), "self-test: done");
  EXPECT_TRUE(s.terminatedAt);
}

// Where a window cannot place itself (Wayland) the probe fills the main display and the pointer
// is put in its middle before each gesture; the pointer line says what the window was told, after
// five seconds at most, so a pointer that never arrives reads "NOT over".
TEST(GestureSelfTest, WhereWindowsCannotPlaceThemselvesTheProbeFillsTheDisplayAndGetsThePointer) {
  for (const int arrivesAfter : {2, 40, 1000}) {
    SCOPED_TRACE(arrivesAfter);
    vztest::LogLines log;
    FakeGestureSystem s;
    s.places = false;
    s.pointerAfterLooks = arrivesAfter;
    s.display = {1920, 0, 1440, 900};
    GestureSelfTest::runScript(s, false);
    EXPECT_EQ(s.probeFrames, (std::vector<zuzoze::Rect>{s.display})) << "shown once over the display, never moved";
    const char* pointerLine =
        arrivesAfter < 50 ? "self-test: pointer is over the probe window" : "self-test: pointer is NOT over the probe window";
    const auto lines = selfTestLines(log);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), pointerLine), 2) << lines.size();
    // Each pointer line follows a move to the middle, and the gestures follow it.
    std::vector<std::pair<double, zuzoze::NormalizedPoint>> moves;
    for (const auto& i : s.inputs)
      if (auto* m = std::get_if<vzhost::hostinput::MoveTo>(&i.event)) moves.push_back({i.at, m->point});
    ASSERT_EQ(moves.size(), 2u);
    for (const auto& [at, point] : moves) EXPECT_EQ(point, zuzoze::NormalizedPoint::fromFractions(0.5, 0.5)) << at;
    const auto gestures = s.gestures();
    ASSERT_EQ(gestures.size(), 8u);
    EXPECT_GT(gestures.front().first, moves[0].first);
    EXPECT_GT(gestures[4].first, moves[1].first);
    EXPECT_LT(gestures[3].first, moves[1].first);
    EXPECT_EQ(lines.back(), "self-test: done");
  }
}

TEST(GestureSelfTest, DockRunJudgesVerticalSwipesByThePictureAndHorizontalOnesByTheDesktop) {
  vztest::LogLines log;
  FakeGestureSystem s;
  // The start picture, then after each vertical swipe: a quarter changed, nothing, all, a failed capture.
  s.thumbnails = [](int w, int h, int n) -> Thumbnail {
    Thumbnail t(static_cast<std::size_t>(w * h), 100);
    if (n == 1) std::fill(t.begin(), t.begin() + t.size() / 4, 200);
    if (n == 3) std::fill(t.begin(), t.end(), 0);
    if (n == 4) return {};
    return t;
  };
  s.spaces = {0, 1, 0};
  GestureSelfTest::runScript(s, true);

  const auto lines = selfTestLines(log);
  const std::vector<std::string> tail(lines.begin() + 5, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "self-test: posting swipe up",
                      "self-test: after swipe up, screen differs from the start by 25.0 % (the overview of all windows open)",
                      "self-test: posting swipe down",
                      "self-test: after swipe down, by 0.0 % (closed again)",
                      "self-test: posting swipe down",
                      "self-test: after swipe down, by 100.0 % (the overview of the application's windows open)",
                      "self-test: posting swipe up",
                      "self-test: after swipe up, by -100.0 % (closed again)",
                      "self-test: posting swipe left (next workspace)",
                      "self-test: workspace 0 -> 1 (changed)",
                      "self-test: posting swipe right (previous workspace)",
                      "self-test: workspace now 0",
                      "self-test: done",
                  }));
  EXPECT_EQ(s.calls[5], "thumbnail 64x40");  // at once after the window closed
  // Each swipe: began, twelve changes of 0.04 (signed) 0.016 s apart, ended.
  const auto g = s.gestures();
  ASSERT_EQ(g.size(), 8u + 6 * 14);
  const double signs[] = {+1, -1, -1, +1, -1, +1};
  for (int w = 0; w < 6; ++w) {
    const auto* first = &g[8 + w * 14];
    EXPECT_EQ(first[0].second.kind, w < 4 ? GestureEvent::Kind::swipeVertical : GestureEvent::Kind::swipeHorizontal);
    EXPECT_EQ(first[0].second.phase, GesturePhase::began);
    for (int i = 1; i <= 12; ++i) {
      EXPECT_EQ(first[i].second, (GestureEvent{first[0].second.kind, 0.04 * signs[w], GesturePhase::changed}));
      EXPECT_NEAR(first[i].first - first[i - 1].first, 0.016, 1e-9);
    }
    EXPECT_EQ(first[13].second.phase, GesturePhase::ended);
  }
}

// A desktop that tells its workspace but cannot switch reads "no change"; one that tells none is
// never taken for one that did not change.
TEST(GestureSelfTest, DockRunSaysNoChangeOnlyOfAWorkspaceTheDesktopTold) {
  auto workspaceLines = [](std::deque<std::optional<std::uint64_t>> spaces) {
    vztest::LogLines log;
    FakeGestureSystem s;
    s.spaces = std::move(spaces);
    GestureSelfTest::runScript(s, true);
    const auto lines = selfTestLines(log);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find("self-test: workspace") == 0) out.push_back(l);
    return std::pair(out, lines);
  };
  EXPECT_EQ(workspaceLines({2, 2, 2}).first, (std::vector<std::string>{"self-test: workspace 2 -> 2 (no change)", "self-test: workspace now 2"}));
  const auto [untold, lines] = workspaceLines({});
  EXPECT_EQ(untold, (std::vector<std::string>{"self-test: workspace not told by the desktop; the swipe cannot be checked",
                                              "self-test: workspace now not told"}));
  EXPECT_EQ(workspaceLines({1, std::nullopt, std::nullopt}).first.front(), "self-test: workspace not told by the desktop; the swipe cannot be checked");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "self-test: after swipe up, screen differs from the start by -100.0 % (the overview of all windows open)"),
            lines.end());
}

TEST(GestureSelfTest, DifferenceAndCornerCountChangesOf25GreyLevelsOrMore) {
  const Thumbnail flat(64 * 40, 100);
  auto changed = [&](int by, std::size_t count) {
    Thumbnail t = flat;
    for (std::size_t i = 0; i < count; ++i) t[i] = static_cast<std::uint8_t>(100 + by);
    return t;
  };
  EXPECT_EQ(GestureSelfTest::difference(flat, flat), 0.0);
  EXPECT_EQ(GestureSelfTest::difference(flat, changed(24, flat.size())), 0.0);
  EXPECT_EQ(GestureSelfTest::difference(flat, changed(-25, flat.size())), 1.0);
  EXPECT_DOUBLE_EQ(GestureSelfTest::difference(flat, changed(25, 1)), 1.0 / 2560);
  EXPECT_EQ(GestureSelfTest::difference({}, {}), -1);
  EXPECT_EQ(GestureSelfTest::difference({}, flat), -1);
  EXPECT_EQ(GestureSelfTest::difference(flat, Thumbnail(10, 100)), -1);

  using platform::BannerPlace;
  const auto base = withCorner(50, 50);
  for (const auto place : {BannerPlace::topRight, BannerPlace::topCentre, BannerPlace::bottomRight}) {
    SCOPED_TRACE(int(place));
    EXPECT_EQ(GestureSelfTest::bannerChange(base, base, place), 0.0);
    EXPECT_EQ(GestureSelfTest::bannerChange(base, withCorner(50, 75, 30, place), place), 100.0);
    EXPECT_EQ(GestureSelfTest::bannerChange(base, withCorner(50, 74, 30, place), place), 0.0);
    EXPECT_DOUBLE_EQ(GestureSelfTest::bannerChange(base, withCorner(50, 200, 3, place), place), 10.0);
    EXPECT_EQ(GestureSelfTest::bannerChange(base, {}, place), -1);
    EXPECT_EQ(GestureSelfTest::bannerChange({}, base, place), -1);
  }
  // Nothing outside the place counts: a banner at the top right is not one at the top centre or
  // the bottom right.
  const auto topRight = withCorner(50, 200);
  EXPECT_EQ(GestureSelfTest::bannerChange(base, topRight, BannerPlace::topCentre), 0.0);
  EXPECT_EQ(GestureSelfTest::bannerChange(base, topRight, BannerPlace::bottomRight), 0.0);
  auto outside = base;
  for (int x = 0; x < 110 * 3; ++x) outside[x] = 255;
  for (int x = 0; x < 160 * 3; ++x) outside[30 * 160 * 3 + x] = 255;
  EXPECT_EQ(GestureSelfTest::bannerChange(base, outside, BannerPlace::topRight), 0.0);
}

// Colours compared one by one: GNOME's dark grey banner on its blue is about as bright as the
// blue (12 grey levels apart) and is seen; noise and a cursor crossing are not.
TEST(GestureSelfTest, BannersAreSeenByTheirColourNotTheirBrightness) {
  const Rgb blue{0x02, 0x3c, 0x88};
  struct Case {
    const char* what;
    Rgb ground, block;
    int rows, columns;
    double seen;
  } cases[] = {
      {"GNOME's banner on its blue", blue, {0x3f, 0x3f, 0x3f}, 8, 40, 320.0 / 15},
      {"a banner filling the place", blue, {0x3f, 0x3f, 0x3f}, 30, 50, 100},
      {"noise of 24 in every colour", blue, {0x1a, 0x54, 0xa0}, 30, 50, 0},
      {"noise of 24 in one colour", {50, 50, 50}, {50, 50, 26}, 30, 50, 0},
      {"25 in one colour", {50, 50, 50}, {50, 75, 50}, 30, 50, 100},
      {"a white cursor of 3 x 4 pixels", blue, {255, 255, 255}, 4, 3, 0.8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto place = platform::BannerPlace::topRight;
    const auto seen = GestureSelfTest::bannerChange(painted(c.ground, c.ground),
                                                    painted(c.ground, c.block, c.rows, place, c.columns), place);
    EXPECT_DOUBLE_EQ(seen, c.seen);
    EXPECT_EQ(seen >= 1, c.seen >= 1);  // what the self-test takes for a banner
  }
}

TEST(GestureSelfTest, BannerVerdicts) {
  struct Case {
    double first, after;
    const char* verdict;
  } cases[] = {
      {1, 0.3, "banner dismissed"},     // a first value of exactly 1 allows the check
      {0.99, 0, "not checked"},         // no banner
      {-1, -1, "not checked"},          // no capture at all
      {30, 10, "banner still there"},   // exactly a third
      {30, 9.9, "banner dismissed"},
      {30, -1, "not checked"},          // the capture failed after the swipe: no proof of anything
      {30, 30, "banner still there"},
  };
  for (const auto& c : cases) EXPECT_EQ(GestureSelfTest::verdict(c.first, c.after), c.verdict) << c.first << " " << c.after;
}

TEST(GestureSelfTest, NotificationRunSwipesOnTheBannerAndJudgesTheCorner) {
  vztest::LogLines log;
  FakeGestureSystem s;
  s.pointerAt = {640, 400};
  // Pictures: the base and five looks alike; first banner (30 %); control (30 %); looks, the
  // banner gone after three; second banner (30 %); after the swipe (6 %, below a third).
  s.thumbnails = [](int, int, int n) {
    if (n >= 6 && n <= 10) return withCorner(40, 200, 9);
    if (n == 12) return withCorner(40, 200, 9);
    if (n == 13) return withCorner(40, 200, 2);  // 100 of 1500 pixels
    return withCorner(40, 40);
  };
  GestureSelfTest::notificationScript(s);

  EXPECT_EQ(selfTestLines(log),
            (std::vector<std::string>{
                "self-test: this desktop shows banners at the top right of the main display; looking there",
                "self-test: banner shown, its place differs by 30.0 %",
                "self-test: control, 1.5 s later with no swipe: 30.0 %",
                "self-test: the first banner went by itself 3 s after the control",
                "self-test: second banner shown, its place differs by 30.0 %",
                "self-test: posting two-finger swipe right on the banner",
                "self-test: 1.2 s after the swipe its place differs by 6.7 % (banner dismissed)",
                "self-test: done",
            }));
  EXPECT_EQ(s.thumbnailCount, 14);
  EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "notify"), 2);
  // Until then the pointer only stirs in the middle, a point either way: once at the start, at
  // each look while settling (5) and while the first banner goes (3), and before each banner.
  std::vector<zuzoze::NormalizedPoint> stirs;
  for (const auto& i : s.inputs)
    if (auto* m = std::get_if<vzhost::hostinput::MoveTo>(&i.event); m && stirs.size() < 11) stirs.push_back(m->point);
  ASSERT_EQ(stirs.size(), 11u);
  for (std::size_t i = 0; i < stirs.size(); ++i)
    EXPECT_EQ(stirs[i], zuzoze::NormalizedPoint::fromFractions(0.5 + double(i % 2) / 1280, 0.5)) << i;
  // The pointer onto the banner (190 left of the right edge, 75 below the top), the swipe, and back.
  ASSERT_GE(s.inputs.size(), 40u);
  EXPECT_EQ(ontoBanner(s), zuzoze::NormalizedPoint::fromFractions(1090.0 / 1280, 75.0 / 800));
  std::vector<vzhost::hostinput::Scroll> scrolls;
  for (const auto& i : s.inputs)
    if (auto* sc = std::get_if<vzhost::hostinput::Scroll>(&i.event)) scrolls.push_back(*sc);
  ASSERT_EQ(scrolls.size(), 28u);
  double dx = 0;
  for (const auto& sc : scrolls) {
    dx += sc.dx;
    EXPECT_EQ(sc.dy, 0);
    EXPECT_EQ(sc.momentum, zuzoze::MomentumPhase::none);
  }
  EXPECT_EQ(dx, 302);
  EXPECT_EQ(scrolls.front().phase, zuzoze::ScrollPhase::mayBegin);
  EXPECT_EQ(scrolls[1].phase, zuzoze::ScrollPhase::began);
  EXPECT_EQ(scrolls.back().phase, zuzoze::ScrollPhase::ended);
  auto* back = std::get_if<vzhost::hostinput::MoveTo>(&s.inputs.back().event);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->point, zuzoze::NormalizedPoint::fromFractions(0.5, 0.5));
  EXPECT_TRUE(s.terminatedAt);
}

// A first banner that never goes (GNOME Shell keeps one up while its user is away) is said to be
// still there after twelve looks; the second is then judged against the same base.
TEST(GestureSelfTest, NotificationRunSaysWhenTheFirstBannerStays) {
  vztest::LogLines log;
  FakeGestureSystem s;
  s.thumbnails = [](int, int, int n) { return n <= 5 ? withCorner(40, 40) : withCorner(40, 200, 9); };
  GestureSelfTest::notificationScript(s);
  const auto lines = selfTestLines(log);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[3], "self-test: the first banner is still there after 12 s; the second may wait behind it");
  EXPECT_EQ(lines[6], "self-test: 1.2 s after the swipe its place differs by 30.0 % (banner still there)");
  EXPECT_EQ(s.thumbnailCount, 6 + 1 + 1 + 12 + 1 + 1);
}

TEST(GestureSelfTest, NotificationRunWithoutPicturesCannotCheckAndMakesNoLooks) {
  vztest::LogLines log;
  FakeGestureSystem s;
  GestureSelfTest::notificationScript(s);
  EXPECT_EQ(selfTestLines(log),
            (std::vector<std::string>{
                "self-test: this desktop shows banners at the top right of the main display; looking there",
                "self-test: banner shown, its place differs by -1.0 %",
                "self-test: no picture of the main display could be taken (the desktop sends none, or the sharing "
                "was not granted); the swipe is posted anyway but cannot be checked",
                "self-test: control, 1.5 s later with no swipe: -1.0 %",
                "self-test: second banner shown, its place differs by -1.0 %",
                "self-test: posting two-finger swipe right on the banner",
                "self-test: 1.2 s after the swipe its place differs by -1.0 % (not checked)",
                "self-test: done",
            }));
  EXPECT_EQ(s.thumbnailCount, 5);
  // No look made: 1.8 + 1.5 + 1.8 + 0.3 + 25 x 0.008 + 1.2 + 0.3.
  EXPECT_NEAR(s.now, 7.1, 1e-9);
}

// The banner is looked for and swiped where the desktop shows it: a banner elsewhere is none. A
// desktop that cannot tell where gets no banner asked for and no input.
TEST(GestureSelfTest, NotificationRunLooksWhereTheDesktopShowsBannersOrSaysItCannot) {
  using platform::BannerPlace;
  struct Case {
    BannerPlace place;
    const char* words;
    zuzoze::NormalizedPoint onto;
  } cases[] = {
      {BannerPlace::topCentre, "top centre", zuzoze::NormalizedPoint::fromFractions(0.5, 75.0 / 800)},
      {BannerPlace::bottomRight, "bottom right", zuzoze::NormalizedPoint::fromFractions(1090.0 / 1280, 700.0 / 800)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    for (const bool there : {true, false}) {
      vztest::LogLines log;
      FakeGestureSystem s;
      s.banners = c.place;
      // The banner where the desktop shows it, or at the top right where it does not.
      s.thumbnails = [&](int, int, int n) {
        return n <= 5 ? withCorner(40, 40) : withCorner(40, 200, 30, there ? c.place : BannerPlace::topRight);
      };
      GestureSelfTest::notificationScript(s);
      const auto lines = selfTestLines(log);
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines[0], std::string("self-test: this desktop shows banners at the ") + c.words +
                              " of the main display; looking there");
      EXPECT_EQ(lines[1], std::string("self-test: banner shown, its place differs by ") + (there ? "100.0 %" : "0.0 %"));
      EXPECT_EQ(lines[2].rfind("self-test: no banner appeared", 0) == 0, !there) << lines[2];
      EXPECT_EQ(ontoBanner(s), c.onto);
    }
  }
  vztest::LogLines log;
  FakeGestureSystem s;
  s.banners = std::nullopt;
  GestureSelfTest::notificationScript(s);
  EXPECT_EQ(selfTestLines(log),
            (std::vector<std::string>{
                "self-test: this desktop does not tell where it shows banners, so none can be looked for or swiped",
                "self-test: done"}));
  EXPECT_EQ(s.calls, (std::vector<std::string>{"terminate"}));
  EXPECT_TRUE(s.inputs.empty());
}

TEST(GestureSelfTest, RecordingLinesListEveryNonZeroField) {
  platform::RecordedEvent wheel{15, 4, {{0, 4, 4}, {1, 2, 2}, {2, 0, 0}, {3, 0, 0}, {100, 12, 12.5}, {101, 0, 0.25}, {102, 0, -0.0}}};
  EXPECT_EQ(GestureSelfTest::recordLine(wheel), "record: type 15 flags 4 | 0=4 1=2 100=12/12.5 101=0/0.25");
  EXPECT_EQ(GestureSelfTest::recordLine({17, 0, {{0, 0, 0}}}), "record: type 17 flags 0 | ");
  EXPECT_EQ(GestureSelfTest::recordLine({28, 0, {{10, 1, 1.1}, {11, -3, -3}}}), "record: type 28 flags 0 | 10=1/1.1 11=-3");
}

TEST(GestureSelfTest, RecordingTimesAreAnnouncedAsWholeSecondsOrRefused) {
  EXPECT_EQ(GestureSelfTest::recordSeconds(0), 0);
  EXPECT_EQ(GestureSelfTest::recordSeconds(2.5), 2);
  EXPECT_EQ(GestureSelfTest::recordSeconds(-2.5), -2);
  EXPECT_EQ(GestureSelfTest::recordSeconds(86400), 86400);
  EXPECT_FALSE(GestureSelfTest::recordSeconds(std::nan("")));
  EXPECT_FALSE(GestureSelfTest::recordSeconds(INFINITY));
  EXPECT_FALSE(GestureSelfTest::recordSeconds(1e10));
}
