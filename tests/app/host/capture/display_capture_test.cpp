// Display capture and the display catalogue against a private Xvfb whose root window the test
// paints: left half red, right half blue, then split into two RandR monitors.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/app/host/XServer.h"
#include "tests/app/host/FrameCollector.h"
#include "tests/support/Wait.h"
#include "app/host/capture/DisplayCaptureSource.h"
#include "app/host/capture/DisplayCatalog.h"

#include "tests/support/Blinker.h"  // last: Xlib's macros
#include "tests/support/TestDesktop.h"

using namespace vzhost;

namespace {

using Frames = vztest::FrameCollector;

// 0xRRGGBB of a pixel.
unsigned rgb(const platform::PixelBuffer& b, int x, int y) {
  const auto* p = b.row(y) + x * 4;
  return (unsigned(p[2]) << 16) | (unsigned(p[1]) << 8) | p[0];
}

class DisplayCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x.ready()) GTEST_SKIP() << "Xvfb unavailable";
    // A tile whose left 960 columns are foreground (red) and the rest background (blue).
    bitmap = std::filesystem::temp_directory_path() / ("vz-halves-" + std::to_string(::getpid()) + ".xbm");
    std::ofstream out(bitmap);
    out << "#define h_width 1920\n#define h_height 2\nstatic unsigned char h_bits[] = {\n";
    for (int row = 0; row < 2; ++row)
      for (int i = 0; i < 240; ++i) out << (row || i ? (i % 12 ? "," : ",\n") : "") << (i < 120 ? "0xff" : "0x00");
    out << "};\n";
    out.close();
    x.run("xsetroot -bitmap " + bitmap.string() + " -fg '#ff0000' -bg '#0000ff'");
  }
  void TearDown() override { std::filesystem::remove(bitmap); }
  vztest::hostx::XServer x;
  std::filesystem::path bitmap;
};

}  // namespace

TEST_F(DisplayCapture, CapturesAtTheDisplaysSizeCropsAndPaces) {
  auto displays = DisplayCatalog::list(0, *vztest::desktop());
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_TRUE(displays[0].primary);
  EXPECT_EQ(displays[0].frame, (zuzoze::Rect{0, 0, 1920, 1080}));

  Frames frames;
  auto source = std::make_shared<DisplayCaptureSource>(displays[0].id, false, false, vztest::desktop());
  EXPECT_EQ(source->contentAspect(), 1920.0 / 1080);
  source->start(960, 540, 10, frames);
  auto f = frames.next();
  ASSERT_TRUE(f.pixelBuffer);
  // The display's own pixels: the encoder scales to the stream size.
  EXPECT_EQ(f.pixelBuffer->width(), 1920);
  EXPECT_EQ(f.pixelBuffer->height(), 1080);
  EXPECT_EQ(rgb(*f.pixelBuffer, 100, 100), 0xff0000u);
  EXPECT_EQ(rgb(*f.pixelBuffer, 1800, 1000), 0x0000ffu);
  auto count = [&] {
    std::lock_guard g(frames.lock);
    return frames.got.size();
  };

  // A still screen: nothing delivered, and the thread all but asleep (a look at the monitors
  // once a second) instead of waking for every frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto before = count();
  const auto ticks = source->ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(count(), before);
  EXPECT_LE(source->ticks() - ticks, 3u);

  // An owed keyframe: the last picture again, marked unchanged, though nothing changed.
  source->refresh();
  std::size_t seen = before;
  EXPECT_TRUE(frames.arrives(seen, [](const CapturedFrame& g) { return g.unchanged; }));

  // Pacing: a screen that changes 30 times a second is captured about 10 times a second, so
  // twelve pictures take over a second (unpaced, 0.4 s); a loaded machine only makes them slower.
  {
    Display* d = XOpenDisplay(x.name().c_str());
    ASSERT_TRUE(d);
    vztest::Blinker blinker(DefaultRootWindow(d), 10, 10);
    XCloseDisplay(d);
    frames.next();
    before = count();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(vztest::waitUntil([&] { return count() >= before + 11; }, std::chrono::seconds(30)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  }

  // The right half only, at full size: all blue.
  source->setRegion(zuzoze::StreamRegion{0.5, 0, 0.5, 1}, 960, 1080);
  seen = count();
  ASSERT_TRUE(frames.arrives(seen, [](const CapturedFrame& g) { return g.pixelBuffer->width() == 960; }));
  f = frames.got[seen - 1];
  EXPECT_EQ(f.pixelBuffer->height(), 1080);
  EXPECT_EQ(rgb(*f.pixelBuffer, 0, 0), 0x0000ffu);
  EXPECT_EQ(rgb(*f.pixelBuffer, 959, 1079), 0x0000ffu);

  source->stop();
  before = count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count(), before);
}

TEST_F(DisplayCapture, TwoMonitorsAndAMissingIdFallsBackToTheFirst) {
  x.run("xrandr --setmonitor LEFT 960/254x1080/286+0+0 screen");
  x.run("xrandr --setmonitor RIGHT 960/254x1080/286+960+0 none");
  auto displays = DisplayCatalog::list(0, *vztest::desktop());
  ASSERT_EQ(displays.size(), 2u);
  const HostDisplay* right = nullptr;
  for (auto& d : displays)
    if (d.name == "RIGHT") right = &d;
  ASSERT_TRUE(right);
  EXPECT_EQ(right->frame, (zuzoze::Rect{960, 0, 960, 1080}));

  Frames frames;
  auto source = std::make_shared<DisplayCaptureSource>(right->id, false, false, vztest::desktop());
  EXPECT_EQ(source->desktopFrame(), right->frame);
  source->start(480, 540, 30, frames);
  auto f = frames.next();
  ASSERT_TRUE(f.pixelBuffer);
  EXPECT_EQ(rgb(*f.pixelBuffer, 10, 10), 0x0000ffu);
  EXPECT_EQ(rgb(*f.pixelBuffer, 950, 1070), 0x0000ffu);

  // A still screen delivers nothing until X Damage reports a change; every frame delivered is
  // looked at, in order.
  std::size_t seen = 0;
  auto waitFor = [&](auto&& wanted) { return frames.arrives(seen, wanted); };
  x.run("xsetroot -solid '#00ff00'");
  EXPECT_TRUE(waitFor([](const CapturedFrame& g) { return !g.unchanged && rgb(*g.pixelBuffer, 10, 10) == 0x00ff00u; }));

  // The display moves and shrinks: the capture follows it.
  x.run("xrandr --delmonitor RIGHT");
  x.run("xrandr --setmonitor RIGHT 640/169x480/127+1000+100 none");
  EXPECT_TRUE(waitFor([](const CapturedFrame& g) { return g.pixelBuffer->width() == 640 && g.pixelBuffer->height() == 480; }));
  EXPECT_EQ(source->desktopFrame(), (zuzoze::Rect{1000, 100, 640, 480}));
  source->stop();

  auto missing = std::make_shared<DisplayCaptureSource>(12345, false, false, vztest::desktop());
  missing->start(480, 540, 30, frames);
  f = frames.next();
  ASSERT_TRUE(f.pixelBuffer);
  EXPECT_EQ(missing->desktopFrame(), displays[0].frame);
  missing->stop();
}

TEST_F(DisplayCapture, PreviewsAndTestDisplays) {
  auto displays = DisplayCatalog::list(0, *vztest::desktop());
  ASSERT_FALSE(displays.empty());
  auto picture = DisplayPreviewer::picture(displays[0], 320, *vztest::desktop());
  ASSERT_EQ(picture.width(), 320);
  EXPECT_EQ(picture.height(), 180);
  EXPECT_EQ(picture.pixel(5, 170) & 0xffffff, 0xff0000u);
  auto jpeg = DisplayPreviewer::jpeg(picture, 0.45);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ((*jpeg)[0], 0xff);
  EXPECT_EQ((*jpeg)[1], 0xd8);

  DisplayCatalog::testVirtual = zuzoze::Viewport{1800, 1200, 2, "window"};
  auto tests = DisplayCatalog::list(3, *vztest::desktop());
  DisplayCatalog::testVirtual.reset();
  ASSERT_EQ(tests.size(), 4u);
  EXPECT_EQ(tests[1].name, "Test display 2");
  EXPECT_EQ(tests[1].frame, (zuzoze::Rect{1920, 324, 1920, 1080}));
  EXPECT_EQ(tests[1].pixelSize, (zuzoze::Size{3840, 2160}));
  EXPECT_TRUE(tests[0].primary);
  EXPECT_EQ(tests[3].id, 9100u);
  EXPECT_EQ(tests[3].frame, (zuzoze::Rect{5760, 0, 900, 600}));
  EXPECT_TRUE(tests[3].virtualDisplay);
  EXPECT_FALSE(tests[3].isReal);
  // Test displays get the plate; odd and tiny widths are evened and raised.
  EXPECT_EQ(DisplayPreviewer::picture(tests[0], 641, *vztest::desktop()).width(), 640);
  EXPECT_EQ(DisplayPreviewer::picture(tests[0], 15, *vztest::desktop()).width(), 32);
  HostDisplay wide{1, "wide", {0, 0, 100000, 10}, true, {100000, 10}, false, false};
  EXPECT_EQ(DisplayPreviewer::previewSize(wide, 320).second, 16);
}

TEST(DisplayCaptureWithoutX, StartWithoutAnXServerIsRefused) {
  Frames frames;
  auto source = std::make_shared<DisplayCaptureSource>(1, false, false, platform::makeDesktop(":9999"));
  try {
    source->start(64, 64, 30, frames);
    ADD_FAILURE() << "started without an X server";
  } catch (const CaptureError& e) {
    EXPECT_EQ(e.description(), "This computer's X display cannot be opened");
  }
}

// Shared-memory slots go back to a free list and come out again: every later grab of the
// same size must still read the screen.
TEST_F(DisplayCapture, RepeatedGrabsOfOneSizeKeepReading) {
  auto screen = platform::makeDesktop(x.name())->screen();
  ASSERT_TRUE(screen);
  for (int i = 0; i < 5; ++i) {
    auto buffer = screen->grab(0, 0, 8, 8, 8, 8);
    ASSERT_TRUE(buffer) << "grab " << i;
    EXPECT_EQ(rgb(*buffer, 0, 0), 0xff0000u);
  }
}
