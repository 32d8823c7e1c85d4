// The x265 encoder's rate on desktop content from its very first picture: a new encoder (each
// start and restart of a stream) knows nothing of the content yet, and its first second must
// still carry at most 1.5 times the rate.
#include <gtest/gtest.h>

#include <random>

#include "kit/media/HEVCFormat.h"
#include "platform/HevcEncoder.h"
#include "platform/VideoDecoder.h"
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

namespace {

enum class Content { scroll, noise, typing };

// A 720p screen showing `content` changed every 50 ms (typing: 120 ms, a character each time)
// for four seconds, encoded at 4 Mbit/s from a clock far from zero as a session's would be.
struct Realistic {
  double rateAfterFirstSecond = 0;  // bits per second spent from the second second on
  double typedPsnr = 0;             // luma PSNR (dB) of the typed line in the last picture
  std::int64_t largestPicture = 0;  // bits, from the second second on
  // 32x32 blocks whose luma error grew visibly (mean square by 16) from one picture to the next
  // though they stayed the same, from the second second on (not counted for random bitmaps).
  int blocksWorse = 0;
};

// Types `count` characters (random 7x12 dot patterns in 9x18 cells) on one line of the terminal.
void type(platform::PixelBuffer& picture, int count, int x0, int y0) {
  for (int c = 0; c < count; ++c) {
    std::mt19937 rng(std::uint32_t(c) + 3);
    for (int y = 0; y < 12; ++y) {
      const auto dots = rng();
      for (int x = 0; x < 7; ++x) {
        auto* px = picture.row(y0 + 3 + y) + (x0 + c * 9 + 1 + x) * 4;
        const bool ink = (dots >> x) & 1;
        px[0] = ink ? 200 : 38, px[1] = ink ? 210 : 32, px[2] = ink ? 150 : 30;
      }
    }
  }
}

Realistic realisticRun(Content content) {
  const int w = 1280, h = 720, typedX = 200, typedY = 300;
  const std::int64_t bitrate = 4'000'000, start = 7'000'000'000;
  platform::HevcConfig config;
  config.width = w, config.height = h, config.fps = 60, config.bitrate = bitrate, config.threads = 2;
  std::string error;
  auto encoder = platform::HevcEncoder::make(config, error);
  EXPECT_TRUE(encoder) << error;
  if (!encoder) return {};
  auto factory = platform::makeHevcDecoderFactory();
  std::unique_ptr<zuzoze::VideoDecoder> decoder;
  auto pool = platform::PixelBufferPool::make(w, h, platform::PixelFormat::bgra8);
  const std::int64_t period = content == Content::typing ? 120'000 : 50'000;
  Realistic result;
  std::int64_t spent = 0;
  std::vector<double> blockErrors;
  std::vector<std::uint8_t> previous;  // the luma of the picture before
  std::vector<platform::HevcOutput> out;
  for (int n = 0; std::int64_t(n) * period < 4'000'000; ++n) {
    auto picture = pool->take();
    if (content == Content::noise) vztest::drawNoise(*picture, n);
    else vztest::drawDesktop(*picture, content == Content::scroll ? n : 0, 18);
    const int typed = content == Content::typing ? n % 80 : 0;
    type(*picture, typed, typedX, typedY);
    out.clear();
    EXPECT_TRUE(encoder->encode(*picture, start + n * period, false, out));
    if (out.size() != 1) return {};
    const auto bits = std::int64_t(out[0].accessUnit.size()) * 8;
    if (n * period >= 1'000'000) spent += bits, result.largestPicture = std::max(result.largestPicture, bits);
    if (!decoder) decoder = factory->create(*factory->describe(out[0].parameterSets), zuzoze::PictureFormat::yuv420p).decoder;
    const auto decoded = decoder->decode(out[0].accessUnit);
    if (!decoded.picture) return {};
    if (content == Content::noise) continue;
    const auto luma = vztest::lumaOf(*picture);
    std::vector<double> errors(std::size_t(w / 32) * (h / 32));
    std::vector<bool> still(errors.size(), !previous.empty());
    for (int row = 0; row < h / 32 * 32; ++row)
      for (int x = 0; x < w; ++x) {
        const auto at = std::size_t(row) * w + std::size_t(x), b = std::size_t(row / 32) * std::size_t(w / 32) + std::size_t(x / 32);
        const double d = decoded.picture->sample(0, x, row) - luma.samples[at];
        errors[b] += d * d;
        if (!previous.empty() && previous[at] != luma.samples[at]) still[b] = false;
      }
    for (std::size_t b = 0; b < errors.size(); ++b)
      if (still[b] && n * period >= 1'000'000 && errors[b] > blockErrors[b] + 16 * 32 * 32) ++result.blocksWorse;
    blockErrors = errors;
    previous = luma.samples;
    if (typed == 0) continue;
    result.typedPsnr = vztest::lumaPsnr(*decoded.picture, luma, typedX, typedY, typedX + typed * 9, typedY + 18);
  }
  result.rateAfterFirstSecond = double(spent) / 3;
  return result;
}

}  // namespace

TEST(HevcEncoderRealisticRun, ContentThatChangesEveryFewPicturesGetsTheRate) {
  // Every 50 ms: a terminal scrolling a row, and random bitmaps (measured before: 0.6 and 0.01
  // of the rate, the bitmaps held near QP 47 because their pictures looked like a still screen).
  for (const auto content : {Content::scroll, Content::noise}) {
    const auto run = realisticRun(content);
    EXPECT_GE(run.rateAfterFirstSecond, 0.8 * 4e6) << int(content);
    EXPECT_LE(run.rateAfterFirstSecond, 1.2 * 4e6) << int(content);
    // Still blocks beside the scroll were copied from the wrong place at times (mean square
    // error 200-370) when left at the coarsest QP.
    EXPECT_EQ(run.blocksWorse, 0) << int(content);
  }
}

TEST(HevcEncoderRealisticRun, TypedTextIsSharpAndTheStillScreenAroundItNeverWorse) {
  // A character every 120 ms on a still desktop spends a sliver of the rate, so nothing stops
  // the changed blocks from being coded finely (measured before: 28.7 dB). The blocks that stay
  // the same are skipped, or sharpened a few at a time while the rate allows: never coded again
  // all at once (measured before: pictures of up to 443 kbit here and 1 Mbit at 1080p whenever
  // the QP fell), and never left worse than they were.
  const auto run = realisticRun(Content::typing);
  EXPECT_GT(run.typedPsnr, 40);
  EXPECT_EQ(run.blocksWorse, 0);
  EXPECT_LE(run.largestPicture, 4'000'000 / 10);
}
