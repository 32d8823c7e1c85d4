// The virtual display's sizes, modes and log lines over a recording monitor.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "app/host/capture/VirtualDisplay.h"
#include "tests/app/host/LogLines.h"

using namespace vzhost;

namespace {

struct Recorded {
  std::vector<std::string> created;
  std::vector<platform::VirtualMonitor::Size> sizes;
  std::vector<double> scales;  // asked before each size
  std::optional<platform::VirtualMonitor::Size> listed;
  std::optional<bool> scaled = true;  // as the desktop has it
  bool refuse = false;
  int alive = 0;
};

struct FakeMonitor : platform::VirtualMonitor {
  explicit FakeMonitor(Recorded* r) : r_(r) { ++r_->alive; }
  ~FakeMonitor() override { --r_->alive; }
  std::uint32_t id() const override { return 77; }
  void setScale(double scale) override { r_->scales.push_back(scale); }
  bool setSize(int w, int h, int mmW, int mmH, std::string* error) override {
    EXPECT_EQ(mmW, 165);
    EXPECT_EQ(mmH, 116);
    if (r_->refuse) {
      *error = "the X server refused: BadValue";
      return false;
    }
    r_->sizes.push_back({w, h});
    r_->listed = Size{w, h};
    return true;
  }
  std::optional<bool> scaled(std::string* why) override {
    *why = "the desktop offers no scale 200 % at 1800x1200";
    return r_->scaled;
  }
  std::optional<Size> currentSize() override { return r_->listed; }
  Size largestScreen() override { return {8192, 8192}; }
  Recorded* r_;
};

VirtualDisplay::Create fake(Recorded& r) {
  return [&r](const std::string& name, std::string*) {
    r.created.push_back(name);
    return std::make_unique<FakeMonitor>(&r);
  };
}

TEST(VirtualDisplay, HiDPIApplyRoundsToEvenAndWantsTheHalfSizeMode) {
  vztest::LogLines log;
  Recorded r;
  VirtualDisplay v(fake(r));
  EXPECT_EQ(v.apply(1801, 1201, true, 60), 77u);
  EXPECT_EQ(r.created, (std::vector<std::string>{"Kuv Plim"}));
  EXPECT_EQ(v.maxPixels(), (VirtualDisplay::Size{3840, 3840}));
  EXPECT_EQ(v.size(), (VirtualDisplay::Size{1800, 1200}));
  EXPECT_EQ(v.wantedMode(), (VirtualDisplay::Mode{900, 1800}));
  EXPECT_EQ(r.scales, (std::vector<double>{2})) << "a desktop that scales shows it at the client's scale";
  EXPECT_EQ(VirtualDisplay::activeID(), 77u);
  EXPECT_EQ(log.all(), (std::vector<std::string>{"virtual display: 900x600 pt (HiDPI) at 60 Hz, id 77"}));

  // Mode in place: settled. Monitor lost its size: put back, not yet settled.
  EXPECT_TRUE(v.settle());
  r.listed = platform::VirtualMonitor::Size{640, 480};
  EXPECT_FALSE(v.settle());
  EXPECT_EQ(r.sizes.back(), (platform::VirtualMonitor::Size{1800, 1200}));
  EXPECT_TRUE(v.settle());

  v.remove();
  v.remove();
  EXPECT_EQ(log.count("virtual display: removed"), 1);
  EXPECT_EQ(r.alive, 0);
  EXPECT_EQ(VirtualDisplay::activeID(), std::nullopt);
  EXPECT_TRUE(v.settle());  // nothing to do without a display
}

TEST(VirtualDisplay, SizesAreClampedAndTheMaximumIsFixedAtCreation) {
  vztest::LogLines log;
  Recorded r;
  VirtualDisplay v(fake(r));
  EXPECT_TRUE(v.apply(500, 300, false, 60));
  EXPECT_EQ(r.sizes.back(), (platform::VirtualMonitor::Size{640, 480}));
  EXPECT_EQ(r.scales.back(), 1);
  EXPECT_EQ(v.wantedMode(), std::nullopt);
  EXPECT_TRUE(v.settle());
  v.remove();

  EXPECT_TRUE(v.apply(5120, 2880, false, 30));
  EXPECT_EQ(v.maxPixels(), (VirtualDisplay::Size{5120, 3840}));
  log.clear();
  EXPECT_FALSE(v.apply(6000, 1000, false, 30));
  EXPECT_EQ(v.size(), (VirtualDisplay::Size{5120, 2880}));  // earlier state kept
  EXPECT_EQ(log.all(), (std::vector<std::string>{"virtual display: applying 6000x1000 failed"}));
  EXPECT_EQ(r.created.size(), 2u);

  // A hostile viewport is clamped before anything is made.
  v.remove();
  EXPECT_TRUE(v.apply(1'000'000, 2'000'000'000, false, 60));
  EXPECT_EQ(r.sizes.back(), (platform::VirtualMonitor::Size{16384, 16384}));
  EXPECT_EQ(v.maxPixels(), (VirtualDisplay::Size{16384, 16384}));
}

TEST(VirtualDisplay, RefusalsAndCreationFailuresKeepTheEarlierState) {
  vztest::LogLines log;
  Recorded r;
  VirtualDisplay v(fake(r));
  ASSERT_TRUE(v.apply(1280, 800, false, 60));
  r.refuse = true;
  EXPECT_FALSE(v.apply(1920, 1080, true, 60));
  EXPECT_EQ(v.size(), (VirtualDisplay::Size{1280, 800}));
  EXPECT_EQ(VirtualDisplay::activeID(), 77u);
  EXPECT_EQ(log.count("virtual display: applying 960x540 failed (the X server refused: BadValue)"), 1);

  VirtualDisplay none([](const std::string&, std::string* error) {
    *error = "the X server has no RandR 1.5 monitors";
    return nullptr;
  });
  EXPECT_FALSE(none.apply(1280, 800, false, 60));
  EXPECT_EQ(log.count("virtual display: creation failed (the X server has no RandR 1.5 monitors)"), 1);
}

}  // namespace

// A desktop that sets the scale after making the display: a HiDPI display is settled once the
// desktop shows it at the client's scale; one left at another serves as it is, said once.
TEST(VirtualDisplay, AHiDPIDisplayWaitsForTheDesktopsScaleAndARefusalIsLoggedOnce) {
  vztest::LogLines log;
  Recorded r;
  VirtualDisplay v(fake(r));
  r.scaled = std::nullopt;
  ASSERT_TRUE(v.apply(1800, 1200, true, 60));
  EXPECT_FALSE(v.settle()) << "settled before the desktop set the scale";
  r.scaled = true;
  EXPECT_TRUE(v.settle());
  EXPECT_EQ(log.count("virtual display: left at", true), 0);

  r.scaled = false;
  EXPECT_TRUE(v.settle());
  EXPECT_TRUE(v.settle());
  EXPECT_EQ(log.count("virtual display: left at another scale than the client's (the desktop offers no scale 200 % "
                      "at 1800x1200)"),
            1);
  // Without HiDPI there is nothing to wait for.
  r.scaled = std::nullopt;
  ASSERT_TRUE(v.apply(1800, 1200, false, 60));
  EXPECT_TRUE(v.settle());
}

// A client at 150 % gets its display at that scale where the desktop has one, and the display is
// settled only once the desktop shows it so; a scale outside 1 to 4 is the HiDPI flag's.
TEST(VirtualDisplay, AFractionalClientScaleIsAskedOfTheDesktopAndWaitedFor) {
  vztest::LogLines log;
  Recorded r;
  VirtualDisplay v(fake(r));
  r.scaled = std::nullopt;
  ASSERT_TRUE(v.apply(1500, 1050, false, 60, 1.5));
  EXPECT_EQ(r.scales.back(), 1.5);
  EXPECT_EQ(v.wantedMode(), std::nullopt);
  EXPECT_EQ(log.all(), (std::vector<std::string>{"virtual display: 1000x700 pt (at 150 %) at 60 Hz, id 77"}));
  EXPECT_FALSE(v.settle()) << "settled before the desktop set the scale";
  r.scaled = true;
  EXPECT_TRUE(v.settle());

  for (const auto& [scale, hiDPI, asked] : std::vector<std::tuple<double, bool, double>>{
           {std::nan(""), false, 1}, {0.5, true, 2}, {100, false, 1}, {1.0, false, 1}, {2.0, true, 2}, {1.25, false, 1.25}}) {
    ASSERT_TRUE(v.apply(1500, 1050, hiDPI, 60, scale));
    EXPECT_EQ(r.scales.back(), asked) << "client scale " << scale;
  }
}
