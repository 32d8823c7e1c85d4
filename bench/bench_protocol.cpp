// Encode+decode throughput of the two formats on every session's hot path:
// a 200 KB video frame and typical control messages.
#include <benchmark/benchmark.h>

#include "kit/media/VideoFrame.h"
#include "kit/protocol/ControlMessage.h"

using namespace zuzoze;

static void BM_VideoFrame200KB(benchmark::State& state) {
  Bytes au(200 * 1024);
  for (std::size_t i = 0; i < au.size(); ++i) au[i] = static_cast<std::uint8_t>(i * 31);
  const VideoFrame frame(1234, 1700000000000000, true, 1920, 1080, {Bytes(24, 1), Bytes(60, 2), Bytes(8, 3)}, au);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Bytes wire = frame.encoded();
    VideoFrame back = VideoFrame::decode(wire);
    benchmark::DoNotOptimize(back.accessUnit.data());
    bytes += wire.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VideoFrame200KB);

static void roundTrip(benchmark::State& state, const ControlMessage& m) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Bytes wire = m.encoded();
    ControlMessage back = ControlMessage::decode(wire);
    benchmark::DoNotOptimize(&back);
    bytes += wire.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}

// The most frequent client message: one key press.
static void BM_ControlKey(benchmark::State& state) {
  roundTrip(state, ControlMessage::key({0x04, true, KeyModifiers::shift}));
}
BENCHMARK(BM_ControlKey);

// The once-a-second statistics report.
static void BM_ControlStats(benchmark::State& state) {
  roundTrip(state, ControlMessage::stats({59.94, 8123.5, 0, 4.25, 38.5, 12.75}));
}
BENCHMARK(BM_ControlStats);

// The welcome, with a full stream description.
static void BM_ControlWelcome(benchmark::State& state) {
  const StreamDescription stream{"hevc", 3456, 2234, 60, 20000000, "Built-in Display", 1728, 1117, 1,
                                 StreamRegion{0.25, 0.25, 0.5, 0.5}, true, std::nullopt};
  roundTrip(state, ControlMessage::welcome(HostWelcome(1, "Studio", stream, "inject",
                                                       {"displays", "audio", "clipboard", "quality"}, "linux")));
}
BENCHMARK(BM_ControlWelcome);
