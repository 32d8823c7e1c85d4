#include <gtest/gtest.h>

#include "kit/media/VideoFrame.h"

using namespace zuzoze;
using Flags = VideoFrame::Flags;

namespace {
VideoFrameError errorOf(const Bytes& b) {
  try {
    VideoFrame::decode(b);
  } catch (const VideoFrameError& e) {
    return e;
  }
  ADD_FAILURE() << "decoded";
  return VideoFrameError::truncated();
}
}  // namespace

TEST(VideoFrame, FlagsFollowKeyframeAndParameterSets) {
  const std::vector<Bytes> three{{0x40, 1}, {0x42, 1, 2}, {0x44}};
  EXPECT_EQ(VideoFrame(0, 0, true, 1, 1, three, {}).flags.rawValue, 3);
  EXPECT_EQ(VideoFrame(0, 0, true, 1, 1, {}, {}).flags.rawValue, 1);
  EXPECT_EQ(VideoFrame(0, 0, false, 1, 1, three, {}).flags.rawValue, 2);
  EXPECT_EQ(VideoFrame(0, 0, false, 1, 1, {}, {}).flags.rawValue, 0);
  EXPECT_TRUE(VideoFrame(0, 0, true, 1, 1, {}, {}).isKeyframe());
}

TEST(VideoFrame, LayoutAndRoundTrip) {
  const VideoFrame empty(0, 0, false, 0, 0, {}, {});
  EXPECT_EQ(empty.encoded().size(), 18u);
  EXPECT_EQ(VideoFrame::decode(empty.encoded()), empty);

  const VideoFrame key(0xA1B2C3D4, -1, true, 1920, 1080, {{0xAA}, {0xBB, 0xCC}}, {0, 0, 0, 1, 0x26});
  const Bytes want{1, 3, 0xA1, 0xB2, 0xC3, 0xD4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x80, 0x04,
                   0x38, 2, 0, 1, 0xAA, 0, 2, 0xBB, 0xCC, 0, 0, 0, 1, 0x26};
  EXPECT_EQ(key.encoded(), want);
  const VideoFrame back = VideoFrame::decode(want);
  EXPECT_EQ(back, key);
  EXPECT_EQ(back.captureTime, -1);

  // The stored flag decides the block: set with an empty list writes a count of 0.
  VideoFrame flagged = empty;
  flagged.flags = Flags::parameterSets;
  EXPECT_EQ(flagged.encoded().size(), 19u);
  EXPECT_EQ(VideoFrame::decode(flagged.encoded()), flagged);
  VideoFrame unflagged = key;
  unflagged.flags = Flags::keyframe;
  EXPECT_EQ(unflagged.encoded().size(), 18u + 5u);
}

TEST(VideoFrame, UnknownFlagBitsAndLookalikeBlockAreKept) {
  Bytes high{1, 0x82, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 2, 0, 2, 1, 0, 2, 9, 9, 7};
  const VideoFrame f = VideoFrame::decode(high);
  EXPECT_EQ(f.flags.rawValue, 0x82);
  EXPECT_EQ(f.parameterSets, (std::vector<Bytes>{{9, 9}}));
  EXPECT_EQ(f.accessUnit, Bytes{7});
  EXPECT_EQ(f.encoded(), high);

  high[1] = 0x00;  // without bit 1 the same bytes are the access unit
  const VideoFrame plain = VideoFrame::decode(high);
  EXPECT_TRUE(plain.parameterSets.empty());
  EXPECT_EQ(plain.accessUnit, (Bytes{1, 0, 2, 9, 9, 7}));
}

TEST(VideoFrame, MalformedInputThrowsItsError) {
  const Bytes header{1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 2, 0, 2};
  auto withTail = [&](Bytes tail) {
    Bytes b = header;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    Bytes bytes;
    VideoFrameError error;
  } cases[] = {
      {{}, VideoFrameError::truncated()},
      {{2}, VideoFrameError::unsupportedVersion(2)},
      {{0, 1, 2, 3}, VideoFrameError::unsupportedVersion(0)},
      {Bytes(header.begin(), header.end() - 1), VideoFrameError::truncated()},
      {header, VideoFrameError::truncated()},                          // count missing
      {withTail({1, 0}), VideoFrameError::truncated()},                // length cut
      {withTail({2, 0, 1, 0xAA, 0, 3, 1, 2}), VideoFrameError::truncated()},  // second set short
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errorOf(cases[i].bytes), cases[i].error);
  }
}

TEST(VideoFrame, RefusesWhatTheFormatCannotExpress) {
  EXPECT_THROW(VideoFrame(0, 0, true, 1, 1, std::vector<Bytes>(256, Bytes{1}), {}).encoded(), std::length_error);
  EXPECT_THROW(VideoFrame(0, 0, true, 1, 1, {Bytes(65536)}, {}).encoded(), std::length_error);
  EXPECT_NO_THROW(VideoFrame(0, 0, true, 1, 1, std::vector<Bytes>(255, Bytes(65535)), {}).encoded());
}
