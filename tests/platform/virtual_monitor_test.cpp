// RandR monitors in added framebuffer room, checked with xrandr.
#include <gtest/gtest.h>

#include "platform/VirtualMonitor.h"
#include "tests/support/Peers.h"
#include "tests/support/TestDesktop.h"

namespace {

// Xvfb allows no framebuffer larger than it started with: start it wide and shrink
// it, so there is room to add a display later.
class VirtualMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_.ready()) GTEST_SKIP() << "Xvfb could not be started";
    xrandr({"--newmode", "1280x800", "85.25", "1280", "1368", "1496", "1712", "800", "803", "809", "831",
            "+hsync", "-vsync"});
    xrandr({"--addmode", "screen", "1280x800"});
    xrandr({"--output", "screen", "--mode", "1280x800", "--fb", "1280x800"});
    ASSERT_NE(xrandr({}).find("current 1280 x 800"), std::string::npos);
  }
  std::string xrandr(std::vector<std::string> args) {
    args.insert(args.begin(), "xrandr");
    return vztest::run(args);
  }
  vztest::XServer x_{3200, 1200};
};

TEST_F(VirtualMonitorTest, AppearsInTheMonitorListAndGoesAwayWithItsRoom) {
  std::string error;
  auto m = vztest::desktop()->makeMonitor("Kuv Plim", &error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(m->largestScreen(), (platform::VirtualMonitor::Size{3200, 1200}));
  ASSERT_TRUE(m->setSize(1600, 1000, 165, 116, &error)) << error;
  auto list = xrandr({"--listmonitors"});
  EXPECT_NE(list.find("Kuv Plim 1600/165x1000/116+1280+0"), std::string::npos) << list;
  EXPECT_NE(xrandr({}).find("current 2880 x 1000"), std::string::npos);
  EXPECT_EQ(m->currentSize(), (platform::VirtualMonitor::Size{1600, 1000}));

  // A new size replaces the old one in the same place.
  ASSERT_TRUE(m->setSize(800, 600, 165, 116, &error)) << error;
  EXPECT_NE(xrandr({"--listmonitors"}).find("Kuv Plim 800/165x600/116+1280+0"), std::string::npos);
  EXPECT_NE(xrandr({}).find("current 2080 x 800"), std::string::npos);

  m.reset();
  list = xrandr({"--listmonitors"});
  EXPECT_EQ(list.find("Kuv Plim"), std::string::npos) << list;
  EXPECT_NE(xrandr({}).find("current 1280 x 800"), std::string::npos);
}

TEST_F(VirtualMonitorTest, SizeBeyondTheLargestScreenIsRefusedAndChangesNothing) {
  std::string error;
  auto m = vztest::desktop()->makeMonitor("Kuv Plim", &error);
  ASSERT_TRUE(m) << error;
  EXPECT_FALSE(m->setSize(2560, 1440, 165, 116, &error));
  EXPECT_EQ(error, "the X screen can be at most 3200x1200 pixels; 3840x1440 would be needed");
  EXPECT_EQ(m->currentSize(), std::nullopt);
  EXPECT_NE(xrandr({}).find("current 1280 x 800"), std::string::npos);
}

}  // namespace
