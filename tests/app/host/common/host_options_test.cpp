#include <gtest/gtest.h>

#include "app/host/common/HostOptions.h"

using namespace vzhost;

namespace {
HostOptions parse(std::vector<std::string> args, bool dev = false) {
  args.insert(args.begin(), "/usr/bin/vuzorud");
  return HostOptions(args, dev);
}
}  // namespace

TEST(HostOptions, DefaultsWithoutArguments) {
  auto o = parse({});
  EXPECT_EQ(o.inputMode, InputMode::inject);
  EXPECT_EQ(o.fps, 60);
  EXPECT_EQ(o.maxBitrate, 40000000);
  EXPECT_FALSE(o.maxBitrateChosen);
  EXPECT_EQ(o.linkLogFilter, "derurid=info");
  EXPECT_EQ(o.listenHost, "127.0.0.1");
  EXPECT_EQ(o.listenPort, 47800);
  EXPECT_EQ(o.answerAfter, 3.0);
  EXPECT_FALSE(o.source || o.logFile || o.displayID || o.selfTestGestures || o.selfTestPen);
}

TEST(HostOptions, NumbersClampAndRejectMalformedValues) {
  struct Case {
    std::vector<std::string> args;
    int fps, testDisplays;
  };
  const Case cases[] = {
      {{"--fps", "0"}, 1, 0},        {{"--fps", "-5"}, 1, 0},
      {{"--fps", "500"}, 120, 0},    {{"--fps", "word"}, 60, 0},
      {{"--fps", "2.5"}, 60, 0},     {{"--fps", " 30"}, 60, 0},
      {{"--fps", "+30"}, 30, 0},     {{"--fps", "99999999999999999999999"}, 60, 0},
      {{"--fps"}, 60, 0},            {{"--test-displays", "9"}, 60, 6},
      {{"--test-displays", "-1"}, 60, 0},
      {{"--test-displays", "3", "--test-displays", "word"}, 60, 0},
      {{"--test-displays", "3", "--test-displays"}, 60, 0},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    EXPECT_EQ(o.fps, c.fps) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(o.testDisplays, c.testDisplays) << c.args[0];
  }
}

TEST(HostOptions, MaxBitrateAlwaysMarksChosen) {
  auto o = parse({"--max-bitrate", "12.5"});
  EXPECT_EQ(o.maxBitrate, 12500000);
  EXPECT_TRUE(o.maxBitrateChosen);
  for (std::string bad : {"word", "inf", "1e300", "nan"}) {
    o = parse({"--max-bitrate", bad});
    EXPECT_EQ(o.maxBitrate, 40000000) << bad;
    EXPECT_TRUE(o.maxBitrateChosen) << bad;
  }
  o = parse({"--max-bitrate"});
  EXPECT_TRUE(o.maxBitrateChosen);
}

TEST(HostOptions, ValuesAreTakenVerbatimAndEnumsExactly) {
  auto o = parse({"--log-file", "--fps", "30"});
  EXPECT_EQ(o.logFile, "--fps");
  EXPECT_EQ(o.fps, 60);

  o = parse({"--source", "Display"});
  EXPECT_FALSE(o.source);
  o = parse({"--source", "test-pattern"});
  EXPECT_EQ(o.source, CaptureSourceKind::testPattern);
  o = parse({"--input", "move-only", "--input", "bogus"});
  EXPECT_EQ(o.inputMode, InputMode::moveOnly);
  o = parse({"--display"});
  EXPECT_FALSE(o.displayID);
  o = parse({"--display", "4294967295", "--raise-window", "18446744073709551615"});
  EXPECT_EQ(o.displayID, 4294967295u);
  EXPECT_EQ(o.raiseWindow, 18446744073709551615ull);
  o = parse({"--display", "4294967296"});
  EXPECT_FALSE(o.displayID);
  o = parse({"--simulate-drops", "0"});
  EXPECT_EQ(o.simulateDropEvery, 0);
  o = parse({"--exit-after", "0x10", "--remove-after", "1.5"});
  EXPECT_EQ(o.exitAfter, 16.0);
  EXPECT_EQ(o.removeAfter, 1.5);
}

TEST(HostOptions, SelfTestVariantWordsOnlyAfterTheirFlag) {
  auto o = parse({"dock", "--self-test-gestures"});
  EXPECT_EQ(o.selfTestGestures, false);
  o = parse({"--self-test-gestures", "dock"});
  EXPECT_EQ(o.selfTestGestures, true);
  o = parse({"--self-test-gestures", "notification"});
  EXPECT_EQ(o.selfTestGestures, false);
  EXPECT_TRUE(o.selfTestNotification);
  o = parse({"--self-test-gestures", "dock", "--self-test-gestures"});
  EXPECT_EQ(o.selfTestGestures, false);
  o = parse({"virtual", "--self-test-pen"});
  EXPECT_EQ(o.selfTestPen, false);
  o = parse({"--self-test-pen", "virtual"});
  EXPECT_EQ(o.selfTestPen, true);
}

TEST(HostOptions, DebugOnlyOptionsAreReportedInReleaseAndWorkInDevelopment) {
  auto o = parse({"--answer-pairing", "123456", "--tcp-listen", "9000"});
  EXPECT_EQ(o.ignoredDebugOptions, (std::vector<std::string>{"--answer-pairing", "--tcp-listen"}));
  EXPECT_FALSE(o.answerPairing);
  EXPECT_FALSE(o.useDevLink);
  EXPECT_EQ(o.listenPort, 47800);

  o = parse({"--answer-pairing", "123456", "--tcp-listen", "0.0.0.0:9000", "--auto-approve-pairing"}, true);
  EXPECT_TRUE(o.ignoredDebugOptions.empty());
  EXPECT_EQ(o.answerPairing, "123456");
  EXPECT_TRUE(o.useDevLink);
  EXPECT_TRUE(o.autoApprovePairing);
  EXPECT_EQ(o.listenHost, "0.0.0.0");
  EXPECT_EQ(o.listenPort, 9000);
}

TEST(HostOptions, EnumRawValues) {
  for (auto m : allInputModes()) EXPECT_EQ(inputModeFromRaw(rawValue(m)), m);
  for (auto k : allCaptureSourceKinds()) EXPECT_EQ(captureSourceKindFromRaw(rawValue(k)), k);
  EXPECT_EQ(rawValue(InputMode::dryRun), "dry-run");
  EXPECT_FALSE(inputModeFromRaw("Inject"));
}
