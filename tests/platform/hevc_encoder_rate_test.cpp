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
  // 32x32 blocks that stayed the same on the screen but came out of the decoder visibly worse
  // than in the picture before (mean square error over the three planes up by more than 8),
  // from the second picture on (not counted for random bitmaps). A block left as it was comes
  // out the same; one coded again may not drift from the screen.
  int stillBlocksWorse = 0;
};

// A picture in the encoder's planes (BT.709 4:2:0), for comparing every plane of a decoded one.
struct Yuv {
  std::vector<std::uint8_t> plane[3];
  int stride[3];
};
Yuv yuvOf(const platform::PixelBuffer& picture) {
  const int w = picture.width(), h = picture.height();
  Yuv yuv{{std::vector<std::uint8_t>(std::size_t(w) * h), std::vector<std::uint8_t>(std::size_t(w) * h / 4),
           std::vector<std::uint8_t>(std::size_t(w) * h / 4)},
          {w, w / 2, w / 2}};
  platform::bgraTo420(picture.data(), picture.stride(), w, h, 0, h,
                      {yuv.plane[0].data(), yuv.plane[1].data(), yuv.plane[2].data(), w, w / 2, w / 2});
  return yuv;
}

// Whether the 32x32 block at (x0, y0) stayed the same on the screen (every plane) but came out
// of the decoder worse than in the picture before.
bool stillBlockWorse(const Yuv& screen, const Yuv& screenBefore, const zuzoze::DecodedPicture& now,
                     const zuzoze::DecodedPicture& before, int x0, int y0) {
  double error = 0, errorBefore = 0;
  for (int p = 0; p < 3; ++p) {
    const int s = p ? 1 : 0;
    for (int y = y0 >> s; y < (y0 + 32) >> s; ++y)
      for (int x = x0 >> s; x < (x0 + 32) >> s; ++x) {
        const auto at = std::size_t(y) * std::size_t(screen.stride[p]) + std::size_t(x);
        const int source = screen.plane[p][at], sample = now.sample(p, x, y), sampleBefore = before.sample(p, x, y);
        if (source != screenBefore.plane[p][at]) return false;
        error += double(sample - source) * (sample - source);
        errorBefore += double(sampleBefore - source) * (sampleBefore - source);
      }
  }
  return error > errorBefore + 8 * 32 * 32 * 3 / 2;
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
  std::shared_ptr<const zuzoze::DecodedPicture> decodedBefore;
  Yuv screenBefore;
  std::vector<platform::HevcOutput> out;
  for (int n = 0; std::int64_t(n) * period < 4'000'000; ++n) {
    auto picture = pool->take();
    if (content == Content::noise) vztest::drawNoise(*picture, n);
    else vztest::drawDesktop(*picture, content == Content::scroll ? n : 0, 18);
    const int typed = content == Content::typing ? n % 80 : 0;
    vztest::type(*picture, typed, typedX, typedY);
    out.clear();
    EXPECT_TRUE(encoder->encode(*picture, start + n * period, false, out));
    if (out.size() != 1) return {};
    const auto bits = std::int64_t(out[0].accessUnit.size()) * 8;
    if (n * period >= 1'000'000) spent += bits, result.largestPicture = std::max(result.largestPicture, bits);
    if (!decoder) decoder = factory->create(*factory->describe(out[0].parameterSets), zuzoze::PictureFormat::yuv420p).decoder;
    const auto decoded = decoder->decode(out[0].accessUnit);
    if (!decoded.picture) return {};
    if (content == Content::noise) continue;
    auto screen = yuvOf(*picture);
    if (decodedBefore)
      for (int y0 = 0; y0 + 32 <= h; y0 += 32)
        for (int x0 = 0; x0 < w; x0 += 32)
          result.stillBlocksWorse += stillBlockWorse(screen, screenBefore, *decoded.picture, *decodedBefore, x0, y0);
    screenBefore = std::move(screen);
    decodedBefore = decoded.picture;
    if (typed == 0) continue;
    result.typedPsnr =
        vztest::lumaPsnr(*decoded.picture, vztest::lumaOf(*picture), typedX, typedY, typedX + typed * 9, typedY + 18);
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
    EXPECT_EQ(run.stillBlocksWorse, 0) << int(content);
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
  EXPECT_EQ(run.stillBlocksWorse, 0);
  EXPECT_LE(run.largestPicture, 4'000'000 / 10);
}
