// The client's stream settings as a value: the plan they make and which requests restart.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "app/host/session/StreamSettings.h"

using namespace vzhost;
using namespace zuzoze;

TEST(StreamSettings, ThePlanCarriesWhatTheClientAskedAndTheHostsRateOtherwise) {
  StreamSettings s;
  s.hostFPS = 30;
  s.viewport = Viewport{1280, 800, 2.0, "window"};
  s.displayFPS = 75;
  s.region = StreamRegion{0.25, 0.25, 0.5, 0.5};
  s.quality.bitrate = 4'000'000;
  s.quality.scale = 0.5;
  auto plan = s.plan();
  EXPECT_EQ(plan.viewportWidth, 1280);
  EXPECT_EQ(plan.viewportHeight, 800);
  EXPECT_EQ(plan.fps, 30);
  EXPECT_EQ(plan.displayFPS, 75);
  EXPECT_EQ(plan.region, s.region);
  EXPECT_EQ(plan.requestedBitrate, 4'000'000);
  EXPECT_EQ(plan.scale, 0.5);
  EXPECT_FALSE(plan.dataSaver);

  // A rate asked over what any display shows still asks a made display for at most 120 Hz.
  EXPECT_TRUE(s.setFrameRate(240));
  EXPECT_EQ(s.plan().fps, 240);
  EXPECT_EQ(s.refresh(), 120);
}

TEST(StreamSettings, WhichRequestsRestartTheStream) {
  struct Case {
    const char* what;
    bool dataSaver;
    std::function<bool(StreamSettings&)> ask;
    bool restarts;
  };
  const std::vector<Case> cases{
      {"the host's own rate asked", false, [](StreamSettings& s) { return s.setFrameRate(60); }, false},
      {"another rate", false, [](StreamSettings& s) { return s.setFrameRate(30); }, true},
      {"HDR of a source that can be HDR", false, [](StreamSettings& s) { return s.setHdr(true, true); }, true},
      {"HDR of a source that cannot", false, [](StreamSettings& s) { return s.setHdr(true, false); }, false},
      {"HDR under the data saver", true, [](StreamSettings& s) { return s.setHdr(true, true); }, false},
      {"4:4:4", false, [](StreamSettings& s) { return s.setFullChroma(true); }, true},
      {"4:4:4 under the data saver", true, [](StreamSettings& s) { return s.setFullChroma(true); }, false},
      {"4:4:4 off when it is off", false, [](StreamSettings& s) { return s.setFullChroma(false); }, false},
  };
  for (const auto& c : cases) {
    StreamSettings s;
    s.hostFPS = 60;
    s.dataSaver = c.dataSaver;
    EXPECT_EQ(c.ask(s), c.restarts) << c.what;
  }
}

TEST(StreamSettings, TheDataSaverHoldsHdrAndFullChromaBackButKeepsTheWish) {
  StreamSettings s;
  s.setHdr(true, true);
  s.setFullChroma(true);
  s.dataSaver = true;
  EXPECT_FALSE(s.hdr());
  EXPECT_FALSE(s.fullChroma());
  s.dataSaver = false;
  EXPECT_TRUE(s.hdr());
  EXPECT_TRUE(s.fullChroma());
}

TEST(StreamSettings, AQualityChangeSaysWhetherTheSizeChangesWithIt) {
  StreamSettings s;
  StreamQuality rate;
  rate.bitrate = 2'000'000;
  auto change = s.setQuality(rate);
  EXPECT_TRUE(change.changed);
  EXPECT_FALSE(change.scaleChanged);
  EXPECT_FALSE(s.setQuality(rate).changed);
  StreamQuality scaled = rate;
  scaled.scale = 0.75;
  change = s.setQuality(scaled);
  EXPECT_TRUE(change.changed);
  EXPECT_TRUE(change.scaleChanged);
}
