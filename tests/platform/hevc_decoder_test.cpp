#include <gtest/gtest.h>

#include <cstdlib>

#include "kit/media/HEVCFormat.h"
#include "platform/VideoDecoder.h"
#include "tests/platform/HevcTestStream.h"

using namespace zuzoze;

namespace {
// Mean of plane p over a rectangle, in 8-bit units.
double mean(const DecodedPicture& pic, int p, int x0, int y0, int x1, int y1) {
  double sum = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) sum += pic.sample(p, x, y);
  return sum / ((x1 - x0) * (y1 - y0)) / (pic.bytesPerSample() == 2 ? 4.0 : 1.0);
}

void expectPicture(const DecodedPicture& pic, int frame) {
  const int w = pic.width, h = pic.height, cw = pic.chromaWidth(), ch = pic.chromaHeight();
  EXPECT_NEAR(mean(pic, 0, 8, h - 40, w / 2 - 8, h - 8), hevc_test::lumaAt(frame, 8, h - 8, w), 3);
  EXPECT_NEAR(mean(pic, 0, w / 2 + 8, h - 40, w - 8, h - 8), 200, 3);
  const int bx = 8 * frame;
  EXPECT_NEAR(mean(pic, 0, bx + 4, 4, bx + 28, 28), 120, 6) << "moving block of frame " << frame;
  EXPECT_NEAR(mean(pic, 1, 4, 4, cw - 4, ch / 2 - 4), 90, 3);
  EXPECT_NEAR(mean(pic, 1, 4, ch / 2 + 4, cw - 4, ch - 4), 170, 3);
  EXPECT_NEAR(mean(pic, 2, 4, 4, cw / 2 - 4, ch - 4), 60, 3);
  EXPECT_NEAR(mean(pic, 2, cw / 2 + 4, 4, cw - 4, ch - 4), 190, 3);
}
}  // namespace

TEST(HevcDecoder, DescribesTheBuiltInFullChromaSample) {
  auto factory = platform::makeHevcDecoderFactory();
  const auto d = factory->describe(HEVCFormat::fullChromaSample());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 640);
  EXPECT_EQ(d->height, 360);  // 368 coded rows, 8 cropped by the conformance window
  EXPECT_EQ(d->chromaFormat, 3);
  EXPECT_EQ(d->bitDepth, 8);
  EXPECT_FALSE(d->isHDR());
  EXPECT_TRUE(HEVCFormat::decodesFullChroma(*factory));

  const auto& s = HEVCFormat::fullChromaSample();
  EXPECT_FALSE(factory->describe({s[0], s[1]}));             // no PPS
  EXPECT_FALSE(factory->describe({s[0], Bytes{0x42, 0x01, 0xFF}, s[2]}));  // SPS the library rejects
  EXPECT_FALSE(factory->describe({}));
}

TEST(HevcDecoder, DecodesMain420AndMain444StreamsToTheirPictures) {
  struct Case {
    bool fullChroma;
    PictureFormat output;
  } cases[] = {
      {false, PictureFormat::yuv420p},
      {true, PictureFormat::yuv444p},
      {false, PictureFormat::yuv420p10},  // converted on the way out
  };
  auto factory = platform::makeHevcDecoderFactory();
  for (const auto& c : cases) {
    SCOPED_TRACE(pictureFormatName(c.output));
    const auto stream = hevc_test::encode(320, 192, 4, c.fullChroma);
    ASSERT_EQ(stream.accessUnits.size(), 4u);
    EXPECT_TRUE(stream.keyframes[0]);
    const auto d = factory->describe(stream.parameterSets);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->chromaFormat, c.fullChroma ? 3 : 1);
    EXPECT_EQ(HEVCFormat::fromParameterSets(stream.parameterSets)->chromaFormat, d->chromaFormat);
    auto made = factory->create(*d, c.output);
    ASSERT_TRUE(made.decoder);
    for (int n = 0; n < 4; ++n) {
      const auto result = made.decoder->decode(stream.accessUnits[static_cast<std::size_t>(n)]);
      ASSERT_EQ(result.status, DecodeStatus::ok);
      ASSERT_TRUE(result.picture) << "frame " << n;
      EXPECT_EQ(result.picture->width, 320);
      EXPECT_EQ(result.picture->height, 192);
      EXPECT_EQ(result.picture->format, c.output);
      EXPECT_EQ(result.picture->chromaWidth(), c.fullChroma ? 320 : 160);
      expectPicture(*result.picture, n);
    }
  }
}

TEST(HevcDecoder, DamagedAccessUnitsFailInsteadOfShowing) {
  auto factory = platform::makeHevcDecoderFactory();
  const auto stream = hevc_test::encode(320, 192, 3, false);
  auto made = factory->create(*factory->describe(stream.parameterSets), PictureFormat::yuv420p);
  ASSERT_TRUE(made.decoder);
  EXPECT_EQ(made.decoder->decode({}).status, DecodeStatus::failed);
  // Slice headers overwritten: every picture NAL unit names no valid PPS.
  Bytes garbage = stream.accessUnits[0];
  for (std::size_t at = 0; at + 4 < garbage.size();) {
    const std::size_t len = (std::size_t{garbage[at]} << 24) | (garbage[at + 1] << 16) | (garbage[at + 2] << 8) | garbage[at + 3];
    if (((garbage[at + 4] >> 1) & 0x3F) < 32) {
      for (std::size_t i = at + 6; i < at + 4 + len && i < at + 22; ++i) garbage[i] = 0xFF;
    }
    at += 4 + len;
  }
  const auto broken = made.decoder->decode(garbage);
  EXPECT_NE(broken.status, DecodeStatus::ok);
  EXPECT_FALSE(broken.picture);
  // A length field that runs past the end.
  Bytes cut(stream.accessUnits[0].begin(), stream.accessUnits[0].begin() + 20);
  EXPECT_FALSE(made.decoder->decode(cut).picture);
  // The keyframe still decodes afterwards.
  EXPECT_TRUE(made.decoder->decode(stream.accessUnits[0]).picture);
}
