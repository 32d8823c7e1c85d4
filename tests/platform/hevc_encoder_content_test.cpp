// The x265 encoder on screen content: a terminal's text scrolling a row per picture must be
// found by the motion search, or every changed block is coded afresh and the text blurs at the
// rate.
#include <gtest/gtest.h>

#include "kit/media/HEVCFormat.h"
#include "platform/HevcEncoder.h"
#include "platform/VideoDecoder.h"
#include "tests/platform/DesktopPictures.h"

namespace {

// Mean luma PSNR (dB) of pictures 10-29 of a desktop whose terminal scrolls one text row (18
// pixels) a picture, encoded at `bitrate` and decoded.
double scrollPsnr(std::int64_t bitrate) {
  const int w = 1280, h = 720, fps = 60, count = 30;
  platform::HevcConfig config;
  config.width = w, config.height = h, config.fps = fps, config.bitrate = bitrate, config.threads = 2;
  std::string error;
  auto encoder = platform::HevcEncoder::make(config, error);
  EXPECT_TRUE(encoder) << error;
  if (!encoder) return 0;
  auto factory = platform::makeHevcDecoderFactory();
  std::unique_ptr<zuzoze::VideoDecoder> decoder;
  auto pool = platform::PixelBufferPool::make(w, h, platform::PixelFormat::bgra8);
  double sum = 0;
  std::vector<platform::HevcOutput> out;
  for (int n = 0; n < count; ++n) {
    auto picture = pool->take();
    vztest::drawDesktop(*picture, n, 18);
    out.clear();
    EXPECT_TRUE(encoder->encode(*picture, std::int64_t(n) * 1'000'000 / fps, false, out));
    if (out.size() != 1) return 0;
    if (!decoder) decoder = factory->create(*factory->describe(out[0].parameterSets), zuzoze::PictureFormat::yuv420p).decoder;
    const auto decoded = decoder->decode(out[0].accessUnit);
    if (!decoded.picture) return 0;
    if (n < 10) continue;
    sum += vztest::lumaPsnr(*decoded.picture, vztest::lumaOf(*picture), 0, 0, w, h);
  }
  return sum / (count - 10);
}

}  // namespace

TEST(HevcEncoderScreenContent, AScrollOfTextStaysSharpAtTheRate) {
  // Measured at 1280x720 and 4 Mbit/s: 30.2 dB with the scroll found, 27.0-27.2 dB with the
  // preset's diamond search (and its psycho-visual RD and deblocking), which misses it.
  EXPECT_GT(scrollPsnr(4'000'000), 28.5);
}
