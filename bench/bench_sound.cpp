// Opus encode and decode of 10 s of stereo 48 kHz sound through SoundSender
// and OpusDecoder: the real-time factor (seconds of sound per second of work).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>

#include "kit/media/OpusCodec.h"
#include "kit/media/SoundSender.h"

using namespace zuzoze;

namespace {

Samples music(int seconds) {
  Samples out;
  const int frames = seconds * SoundFormat::sampleRate;
  out.reserve(static_cast<std::size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    const double t = i / 48'000.0;
    const double v = 0.3 * std::sin(2 * std::numbers::pi * 440 * t) + 0.2 * std::sin(2 * std::numbers::pi * 1337 * t) +
                     0.1 * std::sin(2 * std::numbers::pi * 97 * t * (1 + t));
    out.push_back(int16Samples(static_cast<float>(v)));
    out.push_back(int16Samples(static_cast<float>(0.8 * v)));
  }
  return out;
}

void OpusEncodeDecodeStereo10s(benchmark::State& state) {
  static const Samples input = music(10);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    SoundSender sender(SoundPacket::Source::computer, 2, SoundFormat::soundBitrate);
    OpusDecoder decoder(2);
    std::size_t decoded = 0;
    for (const Bytes& packet : sender.push(input)) decoded += decoder.decode(SoundPacket::decode(packet)->packet)->size();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (decoded != input.size()) state.SkipWithError("samples went missing");
  }
  state.counters["realtime_factor"] = 10.0 * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(OpusEncodeDecodeStereo10s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
