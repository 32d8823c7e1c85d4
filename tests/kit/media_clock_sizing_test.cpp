#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "kit/media/BitrateController.h"
#include "kit/media/ClockSync.h"
#include "kit/media/StreamSizing.h"
#include "kit/media/WallClock.h"

using namespace zuzoze;

TEST(WallClock, NowIsMicrosecondsSince1970AndClockTextTruncates) {
  const std::int64_t now = WallClock::nowMicros();
  const std::int64_t byTime = static_cast<std::int64_t>(std::time(nullptr)) * 1'000'000;
  EXPECT_LT(std::llabs(now - byTime), 2'000'000);

  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(WallClock::clockText(0), "00:00:00.000");
  EXPECT_EQ(WallClock::clockText(999), "00:00:00.000");
  EXPECT_EQ(WallClock::clockText((14 * 3600 + 3 * 60 + 7) * 1'000'000LL + 45'999), "14:03:07.045");
}

TEST(StreamSizing, StreamSizeCases) {
  struct Case {
    PixelSize viewport;
    std::optional<double> aspect;
    std::int64_t maxPixels;
    double scale;
    std::optional<std::pair<double, double>> source;
    PixelSize expected;
  } cases[] = {
      {{1512, 982}, 1.6, StreamSizing::maxPixels, 2, std::nullopt, {3024, 1890}},
      {{1512, 982}, 1.6, DataSaver::maxPixels, DataSaver::scale, std::nullopt, {1134, 708}},
      {{3000, 2000}, std::nullopt, StreamSizing::maxPixels, 2, std::nullopt, {3718, 2478}},
      {{1512, 982}, 1.6, StreamSizing::maxPixels, 2, std::pair{2880.0, 1800.0}, {2880, 1800}},
      {{10, 10}, std::nullopt, StreamSizing::maxPixels, 1, std::nullopt, {64, 64}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreamSizing::streamSize(c.viewport, c.aspect, c.maxPixels, c.scale, c.source), c.expected)
        << c.viewport.width << "x" << c.viewport.height;
  }
  // No caller passes these; the result is still an even size of at least 64.
  const double nan = std::nan(""), inf = 1.0 / 0.0;
  const PixelSize odd = StreamSizing::streamSize({800, 600}, nan, 0, inf, std::pair{nan, inf});
  EXPECT_TRUE(odd.width >= 64 && odd.height >= 64 && odd.width % 2 == 0 && odd.height % 2 == 0);
}

// A stream a few pixels off the wanted size stays; more, and it is made again at the new size.
TEST(StreamSizing, AStreamStaysForAFewPixelsEitherWay) {
  struct Case {
    PixelSize stream, wanted;
    bool kept;
  } cases[] = {
      {{1280, 720}, {1280, 720}, true},
      {{1280, 720}, {1284, 716}, true},
      {{1280, 720}, {1276, 724}, true},
      {{1280, 720}, {1286, 720}, false},
      {{1280, 720}, {1280, 714}, false},
      {{1280, 720}, {640, 360}, false},
      {{64, 64}, {68, 64}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StreamSizing::keeps(c.stream, c.wanted), c.kept)
        << c.stream.width << "x" << c.stream.height << " for " << c.wanted.width << "x" << c.wanted.height;

  // A window of a 4:3 display that settles 2 px wider: the fit to the shape moves the height by 2.
  const auto first = StreamSizing::streamSize({594, 446}, 800.0 / 600.0, StreamSizing::maxPixels, 1, std::nullopt);
  const auto settled = StreamSizing::streamSize({596, 446}, 800.0 / 600.0, StreamSizing::maxPixels, 1, std::nullopt);
  EXPECT_NE(first, settled);
  EXPECT_TRUE(StreamSizing::keeps(first, settled));
}

TEST(BitrateController, AutomaticTarget) {
  EXPECT_EQ(BitrateController::target(1280, 720, 60, 0.08, 1'000'000, 50'000'000), 4'423'680);
  EXPECT_EQ(BitrateController::target(1280, 720, 30, 0.03, 250'000, 50'000'000), 829'440);
  EXPECT_EQ(BitrateController::target(1280, 720, 60, 0.001, 1'000'000, 50'000'000), 1'000'000);
  EXPECT_EQ(BitrateController::target(1280, 720, 60, 1.0, 60'000'000, 50'000'000), 50'000'000);
}

TEST(BitrateController, CutsOncePerHalfSecondAndClimbsAfterThreeSeconds) {
  BitrateController c(1000, 1000, 10, 2.0, 1'000'000, 50'000'000);  // target 20,000,000
  c.current = 10'000'000;
  EXPECT_EQ(c.dropped(10.0), 7'000'000);
  EXPECT_EQ(c.dropped(10.25), 7'000'000);
  EXPECT_EQ(c.lastDrop, 10.25);
  EXPECT_EQ(c.dropped(11.0), 4'900'000);
  EXPECT_EQ(c.tick(13.0), std::nullopt);
  EXPECT_EQ(c.tick(14.0), std::nullopt);
  EXPECT_EQ(c.tick(14.25), 5'292'001);
  EXPECT_EQ(c.tick(14.75), std::nullopt);
  EXPECT_EQ(c.tick(15.25), 5'715'362);

  BitrateController climb(1000, 1000, 10, 2.0, 1'000'000, 50'000'000);
  climb.current = 10'000'000;
  EXPECT_EQ(climb.tick(100), 10'800'001);
  EXPECT_EQ(climb.tick(101), 11'664'002);
  EXPECT_EQ(climb.tick(102), 12'597'123);
}

TEST(BitrateController, RequestedRateHonoursCapsFloorsAndRecentDrops) {
  BitrateController c(1000, 1000, 10, 2.0, 1'000'000, 50'000'000);
  c.current = 8'000'000;
  c.lastDrop = 9.0;
  EXPECT_EQ(c.setRequested(2'000'000, 10.0), 2'000'000);
  EXPECT_EQ(c.targetRate, 2'000'000);
  c.current = 8'000'000;
  EXPECT_EQ(c.setRequested(30'000'000, 10.0), 8'000'000);
  EXPECT_EQ(c.targetRate, 30'000'000);
  EXPECT_EQ(c.setRequested(30'000'000, 13.0), 30'000'000);
  c.setRequested(200'000'000, 20.0);
  EXPECT_EQ(c.targetRate, 100'000'000);

  c.setRequested(300'000, 30.0);
  for (double t = 40; t < 60; t += 1) c.dropped(t);
  EXPECT_EQ(c.current, 300'000);
  c.setRequested(std::nullopt, 100.0);
  EXPECT_EQ(c.targetRate, 20'000'000);
}

TEST(BitrateController, SetStreamClampsMinimumAndHoldsRateAfterRefusal) {
  BitrateController c(1000, 1000, 10, 2.0, 1'000'000, 50'000'000);
  c.setStream(1000, 1000, 10, std::nullopt, 60'000'000);
  EXPECT_EQ(c.minimum, 50'000'000);
  c.setStream(1000, 1000, 10, std::nullopt, 1'000'000);
  EXPECT_EQ(c.current, 20'000'000);
  c.dropped(5.0);
  c.setStream(2000, 1000, 10, 2.0, std::nullopt);
  EXPECT_EQ(c.targetRate, 40'000'000);
  EXPECT_EQ(c.current, 14'000'000);
  c.setStream(500, 1000, 10, 2.0, std::nullopt);
  EXPECT_EQ(c.current, 10'000'000);
}

TEST(ClockSync, OffsetFromTheShortestRoundTripInTheWindow) {
  ClockSync sync(16);
  EXPECT_FALSE(sync.offset());
  EXPECT_EQ(sync.clientTime(10'000'000), 10'000'000);
  sync.add(ClockPong{1, 1'000'000, 5'000'600}, 999'999);  // from the future: ignored
  EXPECT_FALSE(sync.offset());
  sync.add(ClockPong{1, 1'000'000, 5'000'600}, 1'001'000);
  EXPECT_EQ(sync.offset(), 4'000'100);
  EXPECT_EQ(sync.bestRTTMs(), 1.0);
  EXPECT_EQ(sync.clientTime(10'000'000), 5'999'900);

  ClockSync odd(4);
  odd.add(ClockPong{1, 0, 10'000}, 1'001);  // midpoint at 500
  EXPECT_EQ(odd.offset(), 9'500);
  odd.add(ClockPong{2, 2'000'000, 2'100'000}, 2'001'001);  // same rtt: the older stays best
  EXPECT_EQ(odd.offset(), 9'500);
  for (int i = 0; i < 3; ++i) odd.add(ClockPong{3, 3'000'000, 3'000'000}, 3'005'000);
  // The first sample fell out; the best left is the second.
  EXPECT_EQ(odd.offset(), 2'100'000 - 2'000'500);

  ClockSync none(0);
  none.add(ClockPong{1, 0, 0}, 10);
  EXPECT_FALSE(none.offset());
  EXPECT_FALSE(none.bestRTTMs());
}
