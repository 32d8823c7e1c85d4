#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "tests/app/host/FrameCollector.h"
#include "app/host/capture/TestPatternSource.h"

using namespace vzhost;

namespace {
using Frames = vztest::FrameCollector;

// The frame number from the picture's 16 grey squares.
unsigned readBits(const platform::PixelBuffer& b) {
  auto bits = TestPatternSource::frameBits(b.width(), b.height());
  unsigned v = 0;
  for (int i = 0; i < 16; ++i) {
    int x = int(bits.left + i * bits.step + bits.side / 2), y = int(bits.top + bits.side / 2);
    v = (v << 1) | (b.row(y)[x * 4 + 1] > 128 ? 1u : 0u);
  }
  return v;
}
}  // namespace

TEST(TestPatternSource, NumbersFramesFromOneAndContinuesAfterRestart) {
  Frames frames;
  auto source = std::make_shared<TestPatternSource>(zuzoze::Rect{0, 0, 1920, 1080}, std::nullopt, false, false);
  EXPECT_EQ(source->name(), "test-pattern");
  EXPECT_FALSE(source->contentAspect());
  EXPECT_FALSE(source->contentPixels());
  source->start(320, 180, 120, frames);
  ASSERT_TRUE(frames.waitFor(3));
  source->stop();
  {
    std::lock_guard g(frames.lock);
    EXPECT_EQ(readBits(*frames.got[0].pixelBuffer), 1u);
    EXPECT_EQ(readBits(*frames.got[2].pixelBuffer), 3u);
    EXPECT_EQ(frames.got[0].pixelBuffer->width(), 320);
    EXPECT_GT(frames.got[0].captureTime, 1'600'000'000'000'000);
  }
  // Restarts one after another: a tick that falls between a stop and its timer's end must not
  // take a number, so each run goes on from the last picture delivered.
  for (int restart = 0; restart < 50; ++restart) {
    std::size_t before;
    {
      std::lock_guard g(frames.lock);
      before = frames.got.size();
    }
    source->start(320, 180, 120, frames);
    ASSERT_TRUE(frames.waitFor(before + 1));
    source->stop();
    std::lock_guard g(frames.lock);
    ASSERT_EQ(readBits(*frames.got[before].pixelBuffer), unsigned(before + 1)) << "restart " << restart;
  }
}

TEST(TestPatternSource, RegionShowsPartOfALargerPictureAndLabelGivesAspect) {
  TestPatternSource labelled(zuzoze::Rect{0, 0, 1600, 1000}, "Test display 1", false, false);
  EXPECT_EQ(labelled.contentAspect(), 1.6);
  Frames frames;
  auto source = std::make_shared<TestPatternSource>(zuzoze::Rect{0, 0, 1920, 1080}, std::nullopt, false, false);
  source->start(320, 180, 60, frames);
  // The bottom-left quarter holds the frame-number squares of a 640x360 picture.
  source->setRegion(zuzoze::StreamRegion{0, 0.5, 0.5, 0.5}, 320, 180);
  ASSERT_TRUE(frames.waitFor(2));
  std::size_t n;
  {
    std::lock_guard g(frames.lock);
    n = frames.got.size();
  }
  ASSERT_TRUE(frames.waitFor(n + 1));
  source->stop();
  std::lock_guard g(frames.lock);
  const auto& b = *frames.got[n].pixelBuffer;
  auto bits = TestPatternSource::frameBits(640, 360);
  unsigned v = 0;
  for (int i = 0; i < 16; ++i) {
    int x = int(bits.left + i * bits.step + bits.side / 2), y = int(bits.top + bits.side / 2) - 180;
    v = (v << 1) | (b.row(y)[x * 4 + 1] > 128 ? 1u : 0u);
  }
  EXPECT_EQ(v, unsigned(n + 1));
}

TEST(TestPatternSource, TimerInterval) {
  EXPECT_EQ(TestPatternSource::intervalNanos(60), 16'666'666);
  EXPECT_EQ(TestPatternSource::intervalNanos(0), 0);
}

// The waiting picture's sentence fits the picture: nothing of it reaches the picture's sides,
// at a display's shape as at a narrow one.
TEST(TestPatternSource, ALongLabelStaysInsideThePicture) {
  const std::string sentence = "Waiting for approval in the host's sharing dialog";
  for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{640, 720}}) {
    auto picture = [w, h](const std::optional<std::string>& label) {
      QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
      QPainter painter(&image);
      TestPatternSource::draw(painter, w, h, 5, 60, 0, label, false, false);
      return image;
    };
    const QImage bare = picture(std::nullopt), labelled = picture(sentence);
    EXPECT_NE(bare, labelled) << w << "x" << h;
    int touched = 0;
    for (int y = 0; y < h; ++y)
      for (int x : {0, 1, 2, w - 3, w - 2, w - 1}) touched += bare.pixel(x, y) != labelled.pixel(x, y);
    EXPECT_EQ(touched, 0) << w << "x" << h;
  }
}

// HDR pictures are 16-bit PQ-coded BT.2020: at 203 nits reference white (BT.2408: 58 % PQ) and four
// times it (812 nits), and sRGB's red as BT.2020 sees it (BT.2087: 0.6274, 0.0691, 0.0164 of white).
TEST(TestPatternSource, HdrPictureIsPqCodedWithASquareAtFourTimesWhite) {
  Frames frames;
  auto source = std::make_shared<TestPatternSource>(zuzoze::Rect{0, 0, 1920, 1080}, std::nullopt, true, false);
  EXPECT_TRUE(source->hdr());
  const int W = 640, H = 360, cell = 18;
  source->start(W, H, 60, frames);
  ASSERT_TRUE(frames.waitFor(1));
  source->stop();
  std::lock_guard g(frames.lock);
  const auto& b = *frames.got[0].pixelBuffer;
  ASSERT_EQ(b.format(), platform::PixelFormat::rgba64);
  EXPECT_EQ(b.tags, platform::ColourTags::bt2100pq);
  auto sample = [&](int x, int y, int c) {
    std::uint16_t v;
    std::memcpy(&v, b.row(y) + std::size_t(x) * 8 + std::size_t(c) * 2, 2);
    return int(v);
  };
  struct Spot {
    const char* what;
    int x, y;
    int rgb[3];
  };
  const Spot spots[] = {
      {"reference white", W - 4 * cell, H - 3 * cell, {38055, 38055, 38055}},
      {"four times white", W - 2 * cell, H - 3 * cell, {47785, 47785, 47785}},
      {"red bar", W * 11 / 16, cell * 2 / 5, {34900, 21431, 14422}},
      {"black bar", W * 15 / 16, cell * 2 / 5, {0, 0, 0}},
  };
  for (const auto& s : spots)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(sample(s.x, s.y, c), s.rgb[c], 40) << s.what << " channel " << c;
  EXPECT_EQ(sample(0, H / 2, 3), 65535);
  // The first frame is numbered 1.
  auto bits = TestPatternSource::frameBits(W, H);
  unsigned v = 0;
  for (int i = 0; i < 16; ++i)
    v = (v << 1) | (sample(int(bits.left + i * bits.step + bits.side / 2), int(bits.top + bits.side / 2), 1) > 30000);
  EXPECT_EQ(v, 1u);
}
