// The PulseAudio layer against a real daemon with a null sink.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <type_traits>

#include "platform/Sound.h"
#include "tests/support/Pitch.h"
#include "tests/support/Peers.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

#define REQUIRE_PULSE(p)                                           \
  if (!(p).ready()) GTEST_SKIP() << "no pulseaudio daemon could be started here"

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

// Power of one frequency in a signal (Goertzel), per sample.
double power(const std::vector<float>& s, double hz, double rate) {
  const double k = 2 * std::cos(2 * M_PI * hz / rate);
  double a = 0, b = 0;
  for (float v : s) {
    const double c = v + k * a - b;
    b = a;
    a = c;
  }
  return (a * a + b * b - k * a * b) / static_cast<double>(std::max<size_t>(s.size(), 1));
}

// On PulseAudio itself and on PipeWire's PulseAudio server.
template <typename Server>
class SoundCapture : public ::testing::Test {};
struct ServerName {
  template <typename Server>
  static std::string GetName(int) {
    return std::is_same_v<Server, vztest::PulseServer> ? "PulseAudio" : "PipeWire";
  }
};
using Servers = ::testing::Types<vztest::PulseServer, vztest::PipeWirePulse>;
TYPED_TEST_SUITE(SoundCapture, Servers, ServerName);

// The capture hears what another program plays, and never what this process plays itself
// (the host's own playback would come back to the client as an echo).
TYPED_TEST(SoundCapture, HearsOtherProgramsButNotThisProcess) {
  TypeParam pulse;
  if (!pulse.ready()) GTEST_SKIP() << "no sound server could be started here";
  if (!vztest::haveProgram("pacat")) GTEST_SKIP() << "pacat is not installed";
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

  // This process: 440 Hz, all along.
  std::atomic<long> phase{0};
  auto playback = platform::SoundPlayback::start(outs[0], [&](float* out, int frames) {
    for (int i = 0; i < frames; ++i)
      out[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(phase++) / 48000.0));
  });
  ASSERT_TRUE(vztest::waitUntil([&] { return phase > 48000 * 3 / 10; }, 30s)) << "this process's tone never played";
  // Another program: one second of 660 Hz.
  vztest::TempDir dir;
  const auto file = (dir / "tone.raw").string();
  vztest::writeStereoTone(file, 660, 1.0, 12000);
  int status = -1;
  vztest::run({"pacat", "--playback", "--raw", "--rate=48000", "--channels=2", "--format=s16le", file}, {}, &status);
  ASSERT_EQ(status, 0);
  // Until the capture has heard past the tone's end (pacat has played it all by now).
  const bool heardAll = vztest::waitUntil(
      [&] {
    std::lock_guard<std::mutex> g(m);
    std::size_t quiet = 0;
    bool loud = false;
    for (float v : heard) {
      if (std::fabs(v) > 0.05f) loud = true, quiet = 0;
      else ++quiet;
    }
    return loud && quiet > 4800;
      },
      30s);
  playback->stop();
  capture->stop();

  std::lock_guard<std::mutex> g(m);
  ASSERT_TRUE(heardAll) << "the capture never heard the other program's tone end";
  EXPECT_EQ(channels, 2);
  // The other program's tone, whole and at its pitch. On a loaded machine pacat can fall behind
  // and the sound server plays silence meanwhile: a quiet stretch longer than a millisecond (a
  // zero crossing of the tone takes two samples) is such a pause, not the tone.
  std::vector<float> tone, pause;
  for (float v : heard) {
    if (std::fabs(v) > 0.05f) {
      if (pause.size() <= 48 && !tone.empty()) tone.insert(tone.end(), pause.begin(), pause.end());
      pause.clear();
      tone.push_back(v);
    } else if (!tone.empty()) {
      pause.push_back(v);
    }
  }
  EXPECT_NEAR(static_cast<double>(tone.size()) / 48000, 1.0, 0.1);
  EXPECT_NEAR(vztest::pitchHz(tone), 660, 5);
  // None of this process's own tone, before, during or after.
  EXPECT_LT(power(heard, 440, 48000), power(heard, 660, 48000) / 1000);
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
