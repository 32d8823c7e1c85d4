#include <gtest/gtest.h>

#include "kit/media/HEVCFormat.h"

using namespace zuzoze;

namespace {
// Writes an SPS bit by bit: header 0x42 0x01 then the fields the parser reads.
struct SpsBuilder {
  Bytes bytes{0x42, 0x01};
  int used = 8;
  void bit(int b) {
    if (used == 8) {
      bytes.push_back(0);
      used = 0;
    }
    if (b) bytes.back() |= static_cast<std::uint8_t>(0x80 >> used);
    ++used;
  }
  void bits(std::uint64_t v, int n) {
    // A long run of zeros (an oversized code) has bits beyond the 64 a value holds.
    for (int i = n - 1; i >= 0; --i) bit(i < 64 ? static_cast<int>((v >> i) & 1) : 0);
  }
  void ue(std::uint64_t v) {
    int n = 0;
    while ((v + 1) >> (n + 1)) ++n;
    bits(0, n);
    bits(v + 1, n + 1);
  }
  // A minimal SPS with the given chroma and bit-depth codes.
  static Bytes make(std::uint64_t chroma, std::uint64_t depthMinus8, int subLayers = 0) {
    SpsBuilder b;
    b.bits(0, 4);
    b.bits(static_cast<std::uint64_t>(subLayers), 3);
    b.bit(1);
    b.bits(0, 3);
    b.bits(1, 5);  // profile 1
    b.bits(0, 32);
    b.bits(0, 32);
    b.bits(0, 24);
    for (int i = 0; i < subLayers; ++i) b.bits(0b11, 2);
    if (subLayers > 0) b.bits(0, 2 * (8 - subLayers));
    for (int i = 0; i < subLayers; ++i) {
      b.bits(0, 32);
      b.bits(0, 32);
      b.bits(0, 24);
      b.bits(0, 8);
    }
    b.ue(0);
    b.ue(chroma);
    if (chroma == 3) b.bit(0);
    b.ue(1920);
    b.ue(1080);
    b.bit(1);
    for (int i = 0; i < 4; ++i) b.ue(static_cast<std::uint64_t>(i));
    b.ue(depthMinus8);
    b.bits(0xFF, 8);
    return b.bytes;
  }
};
}  // namespace

TEST(HEVCFormat, BuiltInSampleParsesAsFullChromaRangeExtensions) {
  const auto& sample = HEVCFormat::fullChromaSample();
  ASSERT_EQ(sample.size(), 3u);
  EXPECT_EQ(sample[0].size(), 25u);
  EXPECT_EQ(sample[1].size(), 86u);
  EXPECT_EQ(sample[2].size(), 7u);
  const auto sps = HEVCFormat::fromSPS(sample[1]);
  ASSERT_TRUE(sps);
  EXPECT_EQ(*sps, (HEVCFormat{3, 8, 4}));
  EXPECT_TRUE(sps->isFullChroma());
  EXPECT_FALSE(HEVCFormat::fromSPS(sample[0]));
  EXPECT_FALSE(HEVCFormat::fromSPS(sample[2]));
  EXPECT_EQ(HEVCFormat::fromParameterSets(sample), sps);
  EXPECT_EQ(HEVCFormat::fromParameterSets({sample[2], sample[0], sample[1]}), sps);
  EXPECT_FALSE(HEVCFormat::fromParameterSets({}));
}

TEST(HEVCFormat, ParsesSubLayersAndRejectsOutOfRangeOrShortInput) {
  EXPECT_EQ(HEVCFormat::fromSPS(SpsBuilder::make(1, 2)), (HEVCFormat{1, 10, 1}));
  EXPECT_EQ(HEVCFormat::fromSPS(SpsBuilder::make(3, 0, 2)), (HEVCFormat{3, 8, 1}));
  EXPECT_FALSE(HEVCFormat::fromSPS(SpsBuilder::make(4, 0)));
  EXPECT_FALSE(HEVCFormat::fromSPS(SpsBuilder::make(1, 9)));
  EXPECT_FALSE(HEVCFormat::fromSPS(Bytes{0x42, 0x01}));
  EXPECT_FALSE(HEVCFormat::fromSPS(Bytes{0x42, 0x01, 0x01}));
  Bytes truncated = SpsBuilder::make(1, 0);
  truncated.resize(15);
  EXPECT_FALSE(HEVCFormat::fromSPS(truncated));
}

TEST(HEVCFormat, ExpGolombWithThirtyTwoLeadingZerosFails) {
  SpsBuilder b;
  b.bits(0, 8);
  b.bits(1, 8);  // profile byte: profile_idc 1
  b.bits(0, 88);
  b.bits(0, 32);  // sps_seq_parameter_set_id: 32 zeros, then a 1
  b.bits(1, 1);
  b.bits(0, 64);
  EXPECT_FALSE(HEVCFormat::fromSPS(b.bytes));
}

TEST(HEVCFormat, EmulationPreventionRemoval) {
  struct Case {
    Bytes in, out;
  } cases[] = {
      {{0, 0, 3, 1}, {0, 0, 1}},
      {{0, 3, 0}, {0, 3, 0}},
      {{0, 0, 3, 3}, {0, 0, 3}},
      {{0, 0, 0, 3, 0, 0, 3}, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(removeEmulationPrevention(c.in), c.out);
}
