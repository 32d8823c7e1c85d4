#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "kit/media/OpusCodec.h"
#include "kit/media/SoundPacket.h"
#include "kit/media/SoundPlayout.h"
#include "kit/media/SoundReceiver.h"
#include "kit/media/SoundSender.h"

using namespace zuzoze;

namespace {
constexpr int F2 = 1920;  // stereo frame

// A decode that makes each packet's first byte the value of every sample, so
// tests can see which packet a sample came from; nothing gives silence.
SoundPlayout::Decode tagged(int channels) {
  return [channels](const std::optional<Bytes>& p) -> std::optional<Samples> {
    const std::int16_t v = p ? static_cast<std::int16_t>((*p)[0]) : 0;
    if (p && (*p)[0] == 0xEE) return std::nullopt;  // undecodable
    return Samples(static_cast<std::size_t>(960 * channels), v);
  };
}

Bytes tag(std::uint8_t v) { return Bytes{v}; }

Samples sine(int channels, int frames, double hz, double amplitude, int start = 0) {
  Samples out;
  for (int i = start; i < start + frames; ++i) {
    const double v = amplitude * std::sin(2 * std::numbers::pi * hz * i / 48'000.0);
    for (int c = 0; c < channels; ++c) out.push_back(int16Samples(static_cast<float>(v)));
  }
  return out;
}
}  // namespace

TEST(SoundPacket, EncodesAndParses) {
  const SoundPacket p{SoundPacket::Source::computer, 513, 2, {0xAA}};
  EXPECT_EQ(p.encoded(), (Bytes{0x11, 0x02, 0x01, 0x02, 0xAA}));
  EXPECT_EQ(SoundPacket::decode(p.encoded()), p);

  Bytes max{0x05, 0, 1, 1};
  max.resize(4 + 1000, 0x42);
  EXPECT_TRUE(SoundPacket::decode(max));
  max.push_back(0);
  const Bytes rejected[] = {{}, {0x11}, {0x11, 0x00}, {0x05, 0x00, 0x07, 0x03, 0xAA}, {0x11, 0x00, 0x01, 0x02},
                            {0x01, 0x00, 0x01, 0x02, 0xAA}, {0x11, 0x00, 0x01, 0x00, 0xAA}, max};
  for (const Bytes& b : rejected) EXPECT_FALSE(SoundPacket::decode(b)) << b.size();
}

TEST(SoundHelpers, SilenceSampleConversionAndFraming) {
  EXPECT_TRUE(isSilent({2, -2, 0}));
  EXPECT_FALSE(isSilent({3}));
  EXPECT_TRUE(isSilent({}));
  EXPECT_EQ(int16Samples(1.0f), 32767);
  EXPECT_EQ(int16Samples(-1.0f), -32767);
  EXPECT_EQ(int16Samples(-2.0f), -32768);
  EXPECT_EQ(int16Samples(2.0f), 32767);
  EXPECT_EQ(int16Samples(0.5f), 16384);
  EXPECT_EQ(int16Samples(std::nanf("")), 0);

  SoundFramer framer(2);
  EXPECT_TRUE(framer.push(Samples(1000, 1)).empty());
  const auto frames = framer.push(Samples(1000, 2));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size(), 1920u);
  EXPECT_EQ(frames[0][999], 1);
  EXPECT_EQ(frames[0][1000], 2);
  EXPECT_EQ(framer.pendingCount(), 80u);
}

TEST(OpusCodec, ErrorsAndClamps) {
  try {
    OpusEncoder bad(3, 32'000);
    FAIL();
  } catch (const SoundError& e) {
    EXPECT_EQ(e.description(), "3 channels: Opus here takes 1 or 2");
  }
  EXPECT_THROW(OpusDecoder(0), SoundError);

  OpusEncoder mono(1, 32'000);
  try {
    mono.encode(Samples(959, 0));
    FAIL();
  } catch (const SoundError& e) {
    EXPECT_EQ(e.description(), "a frame is 960 samples, not 959");
  }
  mono.setBitrate(1'000);
  EXPECT_EQ(mono.bitrate(), 6'000);
  mono.setBitrate(500'000);
  EXPECT_EQ(mono.bitrate(), 256'000);
  SoundSender sender(SoundPacket::Source::microphone, 1, 1'000);
  EXPECT_EQ(sender.bitrate(), 6'000);

  OpusDecoder stereo(2);
  EXPECT_EQ(stereo.decode(std::nullopt), Samples(1920, 0));
  EXPECT_EQ(stereo.decode(Bytes{}), std::nullopt);
  EXPECT_EQ(stereo.decode(Bytes(1001, 1)), std::nullopt);
}

TEST(SoundSender, SkipsSilentFramesWithoutUsingASequence) {
  SoundSender sender(SoundPacket::Source::computer, 2, SoundFormat::soundBitrate);
  Samples input = sine(2, 960, 440, 0.5);
  const Samples quiet(F2, 1);
  input.insert(input.end(), quiet.begin(), quiet.end());
  const Samples more = sine(2, 960, 440, 0.5, 960);
  input.insert(input.end(), more.begin(), more.end());
  const auto packets = sender.push(input);
  ASSERT_EQ(packets.size(), 2u);
  for (std::uint16_t i = 0; i < 2; ++i) {
    const auto p = SoundPacket::decode(packets[i]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sequence, i);
    EXPECT_EQ(p->channels, 2);
    EXPECT_EQ(p->source, SoundPacket::Source::computer);
  }
}

TEST(SoundPlayout, PrimesThenPlays) {
  SoundPlayout p(2, tagged(2));
  p.push(100, tag(1));
  EXPECT_EQ(p.received(), 1);
  EXPECT_EQ(p.buffered(), F2);
  EXPECT_EQ(p.pull(F2), Samples(F2, 0));
  p.push(101, tag(2));
  p.push(102, tag(3));
  Samples out(F2, 9);
  EXPECT_EQ(p.pull(std::span<std::int16_t>(out)), F2);
  EXPECT_EQ(out, Samples(F2, 1));
  EXPECT_FALSE(p.priming());
}

TEST(SoundPlayout, LossLateWrapAndOverflow) {
  SoundPlayout p(2, tagged(2));
  p.push(100, tag(1));
  p.push(101, tag(2));
  p.push(103, tag(4));
  EXPECT_EQ(p.concealed(), 1);
  EXPECT_EQ(p.buffered(), 4 * F2);
  const Samples played = p.pull(4 * F2);
  EXPECT_EQ(played[2 * F2], 0);  // the filler for 102
  EXPECT_EQ(played[3 * F2], 4);
  p.push(102, tag(3));
  EXPECT_EQ(p.dropped(), 1);
  EXPECT_EQ(p.expected(), 104);

  SoundPlayout big(1, tagged(1));
  big.push(100, tag(1));
  big.push(100, tag(1));  // repeated: late
  EXPECT_EQ(big.dropped(), 1);
  big.pull(960 * 3);
  big.push(105, tag(2));
  EXPECT_TRUE(big.priming());
  EXPECT_EQ(big.concealed(), 0);
  EXPECT_EQ(big.buffered(), 960 * 2);

  SoundPlayout wrap(1, tagged(1));
  wrap.push(65534, tag(1));
  wrap.push(0, tag(2));
  EXPECT_EQ(wrap.concealed(), 1);
  wrap.push(65535, tag(3));
  EXPECT_EQ(wrap.dropped(), 1);
  wrap.push(1, tag(0xEE));
  EXPECT_EQ(wrap.dropped(), 2);
  EXPECT_EQ(wrap.expected(), 2);

  SoundPlayout flood(2, tagged(2));
  for (std::uint16_t s = 0; s < 11; ++s) flood.push(s, tag(static_cast<std::uint8_t>(s + 1)));
  EXPECT_EQ(flood.dropped(), 8);
  EXPECT_EQ(flood.bufferedMs(), 60);
  EXPECT_EQ(flood.pull(F2)[0], 9);  // the newest three frames stay
}

TEST(SoundPlayout, UnderrunRepimesAndBufferedMs) {
  SoundPlayout p(1, tagged(1));
  for (std::uint16_t s = 0; s < 3; ++s) p.push(s, tag(5));
  p.pull(2880 - 1000);
  Samples out(1920, 9);
  EXPECT_EQ(p.pull(std::span<std::int16_t>(out)), 1000);
  EXPECT_EQ(out[999], 5);
  EXPECT_EQ(out[1000], 0);
  EXPECT_TRUE(p.priming());
  p.push(3, tag(5));
  EXPECT_EQ(p.pull(10), Samples(10, 0));
  EXPECT_EQ(p.bufferedMs(), 20);

  SoundPlayout exact(2, tagged(2));
  for (std::uint16_t s = 0; s < 3; ++s) exact.push(s, tag(1));
  exact.pull(3 * F2);
  EXPECT_FALSE(exact.priming());  // an exact fit does not re-prime
}

// Silence played between running dry and sound coming back is a gap; silence before the first
// sound or after the last is not.
TEST(SoundPlayout, CountsTheGapsItPlayedInsideTheStream) {
  SoundPlayout p(1, tagged(1));
  p.pull(960 * 5);  // before anything came
  for (std::uint16_t s = 0; s < 3; ++s) p.push(s, tag(5));
  p.pull(960 * 4);  // 20 ms past the last sample
  p.pull(960 * 2);
  EXPECT_EQ(p.gapMs(), 0);  // an end, so far
  for (std::uint16_t s = 3; s < 6; ++s) p.push(s, tag(5));
  p.pull(960);
  EXPECT_EQ(p.gapMs(), 60);
  p.pull(960 * 50);
  EXPECT_EQ(p.gapMs(), 60);
}

TEST(SoundReceiver, SpreadsChannelsAndRestartsOnChannelChange) {
  SoundReceiver receiver(2);
  std::vector<float> left(480, 7), right(480, 7);
  std::vector<std::span<float>> outs{left, right};
  EXPECT_FALSE(receiver.pull(480, outs));
  EXPECT_EQ(left[0], 0.0f);
  EXPECT_EQ(receiver.counts(), SoundReceiver::Counts{});

  SoundSender stereo(SoundPacket::Source::computer, 2, 96'000);
  for (const Bytes& b : stereo.push(sine(2, 960 * 3, 1000, 0.5))) receiver.push(*SoundPacket::decode(b));
  EXPECT_EQ(receiver.counts().received, 3);

  SoundSender mono(SoundPacket::Source::computer, 1, 32'000);
  const auto packets = mono.push(sine(1, 960 * 3, 1000, 0.5));
  receiver.push(*SoundPacket::decode(packets[0]));
  EXPECT_EQ(receiver.counts(), (SoundReceiver::Counts{1, 0, 0, 20}));
  for (std::size_t i = 1; i < packets.size(); ++i) receiver.push(*SoundPacket::decode(packets[i]));
  std::vector<float> third(480);
  std::vector<std::span<float>> three{left, right, third};
  EXPECT_TRUE(receiver.pull(480, three));
  for (int j = 0; j < 480; ++j) {
    EXPECT_EQ(left[j], right[j]);
    EXPECT_EQ(left[j], third[j]);
  }
  receiver.reset();
  EXPECT_EQ(receiver.counts(), SoundReceiver::Counts{});
}

// A real sine through the Opus encoder, the packet format, loss, the jitter
// buffer and playout.
TEST(SoundPath, SineSurvivesEncodingLossAndPlayout) {
  constexpr int frames = 40;
  SoundSender sender(SoundPacket::Source::computer, 2, SoundFormat::soundBitrate);
  const Samples input = sine(2, 960 * frames, 1000, 0.5);
  const auto packets = sender.push(input);
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(frames));

  // Lose packet 10, packets 20-22 (covered with silence) and 30-35 (re-prime).
  // The output pulls one frame per packet, starting five frames in.
  SoundReceiver receiver(2);
  std::vector<float> left(960), right(960);
  std::vector<std::span<float>> outs{left, right};
  std::vector<float> played;
  auto lost = [](int i) { return i == 10 || (i >= 20 && i <= 22) || (i >= 30 && i <= 35); };
  for (int i = 0; i < frames + 5; ++i) {
    if (i < frames && !lost(i)) receiver.push(*SoundPacket::decode(packets[static_cast<std::size_t>(i)]));
    if (i >= 5) {
      receiver.pull(960, outs);
      played.insert(played.end(), left.begin(), left.end());
    }
  }
  const auto counts = receiver.counts();
  EXPECT_EQ(counts.received, frames - 10);
  EXPECT_EQ(counts.concealed, 4);

  auto frame = [&](int k) { return std::span<const float>(played).subspan(static_cast<std::size_t>(k * 960), 960); };
  auto rms = [](std::span<const float> s) {
    double sum = 0;
    for (float v : s) sum += double(v) * v;
    return std::sqrt(sum / static_cast<double>(s.size()));
  };
  // Output frame k holds packet k up to the long loss.
  for (int k : {3, 5, 15, 25, 29}) EXPECT_NEAR(rms(frame(k)), 0.5 / std::sqrt(2.0), 0.05) << k;
  for (int k : {10, 20, 21, 22}) EXPECT_EQ(rms(frame(k)), 0.0) << k;
  // Zero crossings of a 1 kHz sine: 40 per 20 ms.
  int crossings = 0;
  for (std::size_t j = 1; j < 960; ++j) crossings += (frame(5)[j - 1] < 0) != (frame(5)[j] < 0);
  EXPECT_NEAR(crossings, 40, 1);
  // The long loss runs the buffer dry; playing resumes with packet 36 once a
  // fresh cushion of 36, 37 and 38 is in.
  for (int k : {30, 31, 32}) EXPECT_EQ(rms(frame(k)), 0.0) << k;
  EXPECT_NEAR(rms(frame(33)), 0.5 / std::sqrt(2.0), 0.05);
}
