// Decode of a 1920x1080 HEVC stream (x265 ultrafast, zero latency, 60 frames)
// through VideoPipeline, side by side with `ffmpeg -c:v hevc -i same.hevc -f null -`
// on the same stream in the same run. Two pictures: a panning texture (motion
// everywhere) and the desktop-like test picture (static with a moving block).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <unistd.h>

#include "kit/media/LastPictureSink.h"
#include "kit/media/VideoPipeline.h"
#include "platform/VideoDecoder.h"
#include "tests/platform/HevcTestStream.h"

using namespace zuzoze;

namespace {

constexpr int kFrames = 60;

struct Fixture {
  hevc_test::Stream stream;
  std::vector<Bytes> frames;  // encoded VideoFrames
  std::string path;           // the same stream as an Annex B file, removed at exit
  ~Fixture() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

const Fixture& fixture(bool moving) {
  static std::unique_ptr<Fixture> cache[2];
  auto& f = cache[moving];
  if (f) return *f;
  f = std::make_unique<Fixture>();
  f->stream = hevc_test::encode(1920, 1080, kFrames, false, "ultrafast", false, moving);
  for (std::size_t i = 0; i < f->stream.accessUnits.size(); ++i) {
    const bool key = f->stream.keyframes[i];
    f->frames.push_back(VideoFrame(static_cast<std::uint32_t>(i), 0, key, 1920, 1080,
                                   key ? f->stream.parameterSets : std::vector<Bytes>{}, f->stream.accessUnits[i])
                            .encoded());
  }
  f->path = "/tmp/vz_bench_decode_" + std::to_string(getpid()) + (moving ? "_moving" : "_desktop") + ".hevc";
  std::ofstream out(f->path, std::ios::binary);
  const char startCode[4] = {0, 0, 0, 1};
  for (const Bytes& ps : f->stream.parameterSets) {
    out.write(startCode, 4);
    out.write(reinterpret_cast<const char*>(ps.data()), static_cast<std::streamsize>(ps.size()));
  }
  for (const Bytes& au : f->stream.accessUnits) {
    for (std::size_t at = 0; at + 4 <= au.size();) {
      const std::size_t len = (std::size_t{au[at]} << 24) | (au[at + 1] << 16) | (au[at + 2] << 8) | au[at + 3];
      out.write(startCode, 4);
      out.write(reinterpret_cast<const char*>(au.data() + at + 4), static_cast<std::streamsize>(len));
      at += 4 + len;
    }
  }
  return *f;
}

void report(benchmark::State& state, double seconds, std::int64_t frames) {
  state.counters["fps"] = static_cast<double>(frames) / seconds;
  state.counters["ms_per_frame"] = seconds * 1000.0 / static_cast<double>(frames);
}

void PipelineDecode1080p(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0) != 0);
  auto sink = std::make_shared<LastPictureSink>();
  VideoPipeline pipeline({std::shared_ptr<VideoDecoderFactory>(platform::makeHevcDecoderFactory()), sink, {}, {},
                          [](VideoPipeline::LogLevel, const std::string&) {}});
  double seconds = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    pipeline.reset();  // every pass starts again at the keyframe
    const auto start = std::chrono::steady_clock::now();
    for (const Bytes& frame : f.frames) pipeline.submit(frame);
    pipeline.waitUntilIdle(std::chrono::minutes(1));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    frames += kFrames;
  }
  if (sink->state().pictures != frames) state.SkipWithError("pictures went missing");
  report(state, seconds, frames);
}
BENCHMARK(PipelineDecode1080p)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// ffmpeg's own decode time ("-benchmark" rtime), without process start-up.
void FfmpegDecode1080p(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0) != 0);
  const std::string threads = state.range(1) ? " -threads 1" : "";
  const std::string command = "ffmpeg -hide_banner -nostdin -benchmark" + threads + " -c:v hevc -i " + f.path +
                              " -f null - 2>&1";
  double seconds = 0;
  std::int64_t frames = 0;
  const std::regex rtime("rtime=([0-9.]+)s");
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
      state.SkipWithError("ffmpeg did not start");
      return;
    }
    std::string output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = pclose(pipe);
    std::smatch m;
    if (status != 0 || !std::regex_search(output, m, rtime)) {
      state.SkipWithError(("ffmpeg failed: " + output.substr(0, 200)).c_str());
      return;
    }
    seconds += std::stod(m[1].str());
    frames += kFrames;
  }
  report(state, seconds, frames);
}
// Args: moving picture, one thread only (0: ffmpeg's default threading).
BENCHMARK(FfmpegDecode1080p)->Args({1, 0})->Args({1, 1})->Args({0, 0})->Args({0, 1})->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(10);

}  // namespace
