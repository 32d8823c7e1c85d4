// The PulseAudio layer against a real daemon with a null sink.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/Sound.h"
#include "tests/support/Peers.h"

namespace {

#define REQUIRE_PULSE(p)                                           \
  if (!(p).ready()) GTEST_SKIP() << "no pulseaudio daemon could be started here"

// Estimates the frequency of a signal from its rising zero crossings.
double frequency(const std::vector<float>& s, double rate) {
  int first = -1, last = -1, crossings = 0;
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (first < 0) first = static_cast<int>(i);
      last = static_cast<int>(i);
      ++crossings;
    }
  if (crossings < 2) return 0;
  return (crossings - 1) * rate / (last - first);
}

TEST(SoundOutputs, ListsNullSinksAsVirtualAndMarksTheDefault) {
  vztest::PulseServer pulse;
  REQUIRE_PULSE(pulse);
  pulse.pactl({"load-module", "module-null-sink", "sink_name=second", "sink_properties=device.description=Second"});
  auto outs = platform::soundOutputs();
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0].name, "Virtual-Speakers");
  EXPECT_TRUE(outs[0].isVirtual);
  EXPECT_TRUE(outs[0].isDefault);
  EXPECT_EQ(outs[1].name, "Second");
  EXPECT_FALSE(outs[1].isDefault);
  EXPECT_NE(outs[0].id, outs[1].id);
}

TEST(SoundOutputs, NoServerGivesNoOutputsAndCaptureFails) {
  vztest::TempDir t;
  auto server = "unix:" + (t / "none").string();
  setenv("PULSE_SERVER", server.c_str(), 1);
  EXPECT_TRUE(platform::soundOutputs().empty());
  EXPECT_THROW(platform::SoundCapture::start([](const platform::SoundBlock&) {}, nullptr), platform::SoundFailure);
  unsetenv("PULSE_SERVER");
}

// Plays a 440 Hz tone into the default output and hears it through the output's monitor.
TEST(SoundCaptureAndPlayback, ToneRoundTripsThroughTheDefaultOutput) {
  vztest::PulseServer pulse;
  REQUIRE_PULSE(pulse);
  auto outs = platform::soundOutputs();
  ASSERT_FALSE(outs.empty());

  std::mutex m;
  std::vector<float> heard;  // left channel
  int channels = 0;
  auto capture = platform::SoundCapture::start(
      [&](const platform::SoundBlock& b) {
        std::lock_guard<std::mutex> g(m);
        channels = b.channels;
        auto* f = static_cast<const float*>(b.buffers[0]);
        for (int i = 0; i < b.frames; ++i) heard.push_back(f ? f[i * b.channels] : 0.f);
      },
      nullptr);

  std::atomic<long> phase{0};
  auto playback = platform::SoundPlayback::start(outs[0], [&](float* out, int frames) {
    for (int i = 0; i < frames; ++i)
      out[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(phase++) / 48000.0));
  });

  ASSERT_TRUE(vztest::waitUntil([&] {
    std::lock_guard<std::mutex> g(m);
    int loud = 0;
    for (float v : heard) loud += std::fabs(v) > 0.3f;
    return loud > 48000 / 4;
  })) << "the tone did not arrive";
  playback->stop();
  capture->stop();
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(channels, 2);
  // Keep only the part where the tone sounds.
  std::vector<float> tone;
  size_t start = 0;
  while (start < heard.size() && std::fabs(heard[start]) < 0.05f) ++start;
  tone.assign(heard.begin() + static_cast<long>(start), heard.end());
  EXPECT_NEAR(frequency(tone, 48000), 440, 5);
  float peak = 0;
  for (float v : tone) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 0.5, 0.05);
}

TEST(SoundPlayback, UnknownOutputIsRefusedWithItsName) {
  vztest::PulseServer pulse;
  REQUIRE_PULSE(pulse);
  platform::SoundOutput ghost{9999, "Ghost", true, false};
  try {
    platform::SoundPlayback::start(ghost, [](float* out, int n) { std::fill(out, out + n, 0.f); });
    FAIL() << "played into an output that does not exist";
  } catch (const platform::SoundFailure& e) {
    EXPECT_STREQ(e.what(), "cannot play into Ghost (no such output)");
  }
}

}  // namespace
