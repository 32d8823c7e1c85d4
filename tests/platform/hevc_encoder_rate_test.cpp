// The x265 encoder's rate on desktop content from its very first picture: a new encoder (each
// start and restart of a stream) knows nothing of the content yet, and its first second must
// still carry at most 1.5 times the rate.
#include <gtest/gtest.h>

#include "platform/HevcEncoder.h"
#include "tests/platform/DesktopPictures.h"

namespace {

struct Start {
  int width, height;
  std::int64_t bitrate;
};

class HevcEncoderFirstSecond : public ::testing::TestWithParam<Start> {};

}  // namespace

TEST_P(HevcEncoderFirstSecond, StaysWithinTheCeilingAndUsesTheRate) {
  const auto [w, h, bitrate] = GetParam();
  const int fps = 60;
  platform::HevcConfig config;
  config.width = w, config.height = h, config.fps = fps, config.bitrate = bitrate, config.threads = 2;
  std::string error;
  auto encoder = platform::HevcEncoder::make(config, error);
  ASSERT_TRUE(encoder) << error;
  auto pool = platform::PixelBufferPool::make(w, h, platform::PixelFormat::bgra8);
  std::int64_t firstSecond = 0, keyframe = 0;
  std::vector<platform::HevcOutput> out;
  for (int n = 0; n < fps; ++n) {
    auto picture = pool->take();
    vztest::drawDesktop(*picture, n);
    out.clear();
    // A clock far from zero, as a monotonic one is.
    ASSERT_TRUE(encoder->encode(*picture, 5'000'000'000 + std::int64_t(n) * 1'000'000 / fps, false, out));
    ASSERT_EQ(out.size(), 1u);
    std::int64_t bits = std::int64_t(out[0].accessUnit.size()) * 8;
    for (const auto& ps : out[0].parameterSets) bits += std::int64_t(ps.size()) * 8;
    if (n == 0) keyframe = bits;
    firstSecond += bits;
  }
  EXPECT_LE(firstSecond, bitrate * 3 / 2) << "keyframe " << keyframe << " bits";
  // Not bought by starving the picture: the second carries a fair share of the rate.
  EXPECT_GE(firstSecond, bitrate / 3) << "keyframe " << keyframe << " bits";
}

INSTANTIATE_TEST_SUITE_P(RatesAndSizes, HevcEncoderFirstSecond,
                         ::testing::Values(Start{1280, 720, 250'000}, Start{1280, 720, 1'000'000},
                                           Start{1920, 1080, 250'000}, Start{1920, 1080, 1'000'000}),
                         [](const auto& info) {
                           return std::to_string(info.param.height) + "p" +
                                  std::to_string(info.param.bitrate / 1000) + "kbps";
                         });
