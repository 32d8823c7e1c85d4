// The PulseAudio layer against a real daemon with a null sink.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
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

// One second of 660 Hz whose loudness rises evenly from kQuietest to kLoudest of full scale, as raw
// interleaved stereo 16-bit samples at 48 kHz: how loud a stretch of it is tells where in the
// second it was played.
constexpr double kQuietest = 0.1, kLoudest = 0.8;
void writeRisingTone(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < 48000; ++i) {
    const double loudness = kQuietest + (kLoudest - kQuietest) * i / 48000;
    const auto v = static_cast<std::int16_t>(32767 * loudness * std::sin(2 * M_PI * 660 * i / 48000));
    out.write(reinterpret_cast<const char*>(&v), 2);
    out.write(reinterpret_cast<const char*>(&v), 2);
  }
}

// Where in the rising tone, in seconds from its start, the wave period of `s` that begins at
// `from` was played.
double placeInTone(const std::vector<float>& s, std::size_t from) {
  const std::size_t to = std::min(s.size(), from + 48000 / 660 + 1);
  float peak = 0;
  for (std::size_t i = from; i < to; ++i) peak = std::max(peak, std::fabs(s[i]));
  return (peak - kQuietest) / (kLoudest - kQuietest);
}

// What the capture hands on: its left channel, and the frames it said it left out.
struct Heard {
  std::mutex m;
  std::vector<float> left;
  int channels = 0;
  long lost = 0;
  std::unique_ptr<platform::SoundCapture> start() {
    return platform::SoundCapture::start(
        [this](const platform::SoundBlock& b) {
          std::lock_guard<std::mutex> g(m);
          channels = b.channels;
          lost += b.lostFrames;
          auto* f = static_cast<const float*>(b.buffers[0]);
          for (int i = 0; i < b.frames; ++i) left.push_back(f ? f[i * b.channels] : 0.f);
        },
        nullptr);
  }
  // Waits until a tone was heard and then half a second of quiet (its player has played it all
  // by the time pacat ends; a stall of the sound server mid-tone is quiet too, but far shorter).
  bool heardToTheEnd() {
    return vztest::waitUntil(
        [&] {
          std::lock_guard<std::mutex> g(m);
          std::size_t quiet = 0;
          bool loud = false;
          for (float v : left) {
            if (std::fabs(v) > 0.05f)
              loud = true, quiet = 0;
            else
              ++quiet;
          }
          return loud && quiet > 24000;
        },
        30s);
  }
};

// Plays `path` (raw stereo 16-bit at 48 kHz) as another program and waits for its end.
void playAsAnotherProgram(const std::string& path) {
  int status = -1;
  vztest::run({"pacat", "--playback", "--raw", "--rate=48000", "--channels=2", "--format=s16le", path}, {}, &status);
  ASSERT_EQ(status, 0);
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

  Heard h;
  auto capture = h.start();
  auto& m = h.m;
  auto& heard = h.left;
  auto& channels = h.channels;
  auto& lost = h.lost;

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
  writeRisingTone(file);
  ASSERT_NO_FATAL_FAILURE(playAsAnotherProgram(file));
  // Until the capture has heard well past the tone's end.
  const bool heardAll = h.heardToTheEnd();
  playback->stop();
  capture->stop();

  std::lock_guard<std::mutex> g(m);
  ASSERT_TRUE(heardAll) << "the capture never heard the other program's tone end";
  EXPECT_EQ(channels, 2);
  // The other program's tone, at its pitch, in stretches split by quiet. On a loaded machine the
  // sound server can play silence in the middle of the tone (the player fell behind and went on
  // later, or missed its turn in the server's cycle and lost it): a quiet stretch longer than a
  // millisecond (a zero crossing of the tone's quietest part takes a dozen samples) is the
  // server's, not a cut of the capture's. So is a seamless cut of a cycle or two of the server's
  // (256 frames each) where a stream missed its turn in the cycle.
  struct Stretch {
    std::size_t from, to;
  };
  std::vector<Stretch> stretches;
  std::vector<float> tone;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    if (std::fabs(heard[i]) <= 0.05f) continue;
    if (stretches.empty() || i - stretches.back().to > 49)
      stretches.push_back({i, i});
    else
      stretches.back().to = i;
  }
  ASSERT_FALSE(stretches.empty());
  for (const auto& s : stretches) tone.insert(tone.end(), heard.begin() + long(s.from), heard.begin() + long(s.to) + 1);
  EXPECT_NEAR(vztest::pitchHz(tone), 660, 5);
  // A new stream is heard from the moment the server joins the capture to it, some tens of
  // milliseconds after it starts; from then on every sample of it, through its very end.
  const std::size_t period = 48000 / 660 + 1;
  const auto& last = stretches.back();
  EXPECT_LT(placeInTone(heard, stretches.front().from), 0.5) << "the capture joined the tone late";
  EXPECT_GT(placeInTone(heard, last.to + 1 - std::min(period, last.to + 1)), 0.995) << "the tone's end was left out";
  // What the capture leaves out it says (it must, when it falls too far behind).
  const double serverCuts = 2 * 256 / 48000.0, toldCuts = static_cast<double>(lost) / 48000;
  for (const auto& s : stretches) {
    if (s.to - s.from < 2 * period) continue;
    const double played = placeInTone(heard, s.to + 1 - period) - placeInTone(heard, s.from);
    const double heardFor = static_cast<double>(s.to + 1 - period - s.from) / 48000;
    EXPECT_GT(heardFor, played - serverCuts - toldCuts - 0.002)
        << "a stretch of the tone heard without a break misses more than the server can have cut";
  }
  // None of this process's own tone, before, during or after.
  EXPECT_LT(power(heard, 440, 48000), power(heard, 660, 48000) / 1000);
}

// With nothing of this process's on the output, another program's sound is heard whole: from its
// first wave period (not from when the server has told of the new stream, tens of milliseconds
// later and more on a busy machine) through its last, never louder than it was played. PulseAudio
// itself mixes a new stream into what its output had rendered already (a rewind), which the
// output's monitor never shows again: up to some 20 ms of the start.
TYPED_TEST(SoundCapture, HearsAnotherProgramFromItsFirstSampleToItsLast) {
  const double startLost = std::is_same_v<TypeParam, vztest::PulseServer> ? 0.025 : 0.005;
  TypeParam pulse;
  if (!pulse.ready()) GTEST_SKIP() << "no sound server could be started here";
  if (!vztest::haveProgram("pacat")) GTEST_SKIP() << "pacat is not installed";
  Heard h;
  auto capture = h.start();
  vztest::TempDir dir;
  const auto file = (dir / "tone.raw").string();
  writeRisingTone(file);
  ASSERT_NO_FATAL_FAILURE(playAsAnotherProgram(file));
  ASSERT_TRUE(h.heardToTheEnd()) << "the capture never heard the tone end";
  capture->stop();
  std::lock_guard<std::mutex> g(h.m);
  const auto& heard = h.left;
  std::size_t first = heard.size(), last = 0;
  float peak = 0;
  for (std::size_t i = 0; i < heard.size(); ++i)
    if (std::fabs(heard[i]) > 0.05f) first = std::min(first, i), last = i, peak = std::max(peak, std::fabs(heard[i]));
  ASSERT_LT(first, last);
  const std::size_t period = 48000 / 660 + 1;
  EXPECT_LT(placeInTone(heard, first), startLost) << "the capture joined the tone late";
  EXPECT_GT(placeInTone(heard, last + 1 - period), 0.995) << "the tone's end was left out";
  EXPECT_LE(peak, kLoudest + 0.01);
  // A stall of the server may play silence inside it; none of it is left out.
  EXPECT_GE(double(last + 1 - first) / 48000, 1 - startLost - 2 * 256 / 48000.0) << "loud from " << first << " to " << last;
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
