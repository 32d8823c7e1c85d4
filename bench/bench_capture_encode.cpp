// Capture+encode of a 1920x1080 Xvfb display at 60 fps (x265 ultrafast, zero latency), side by
// side with ffmpeg's x11grab -> libx265 on the same display and the same moving content.
// Capture and encoding run on two threads, as in the host (capture source thread, encoder thread).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>

#include "platform/HevcEncoder.h"
#include "platform/X11Screen.h"
#include "tests/app/host/XServer.h"

namespace {

// Keeps the screen changing: a random 256x256 tile over the whole root every 50 ms.
class Animator {
 public:
  explicit Animator(const vztest::XServer& x) : x_(x) {
    thread_ = std::thread([this] {
      std::mt19937 rng(7);
      auto file = std::filesystem::temp_directory_path() / ("vz-bench-" + std::to_string(::getpid()) + ".xbm");
      while (!stop_) {
        std::ofstream out(file);
        out << "#define t_width 256\n#define t_height 256\nstatic unsigned char t_bits[] = {\n";
        for (int i = 0; i < 256 * 32; ++i) out << (i ? (i % 16 ? "," : ",\n") : "") << int(rng() & 0xff);
        out << "};\n";
        out.close();
        x_.run("xsetroot -bitmap " + file.string() + " -fg '#" + std::to_string(100000 + rng() % 800000) + "' -bg '#203040'");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::filesystem::remove(file);
    });
  }
  ~Animator() {
    stop_ = true;
    thread_.join();
  }

 private:
  const vztest::XServer& x_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_CaptureEncode1080p60(benchmark::State& state) {
  vztest::XServer x("1920x1080x24");
  if (!x.ready()) {
    state.SkipWithError("Xvfb unavailable");
    return;
  }
  Animator animator(x);
  const int frames = 300, fps = 60;
  double ourFps = 0, ourMs = 0, p95 = 0, ffFps = 0;
  for (auto _ : state) {
    auto screen = platform::X11Screen::open(x.name());
    platform::HevcConfig config;
    config.width = 1920, config.height = 1080, config.fps = fps, config.bitrate = 20'000'000;
    std::string error;
    auto encoder = platform::HevcEncoder::make(config, error);
    if (!screen || !encoder) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::mutex lock;
    std::condition_variable cv;
    std::deque<std::pair<std::shared_ptr<platform::PixelBuffer>, std::chrono::steady_clock::time_point>> queue;
    std::vector<double> latency;
    bool done = false;
    int failedGrabs = 0;
    std::thread encodeThread([&] {
      std::vector<platform::HevcOutput> out;
      for (;;) {
        std::unique_lock l(lock);
        cv.wait(l, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        auto [picture, at] = std::move(queue.front());
        queue.pop_front();
        l.unlock();
        out.clear();
        encoder->encode(*picture, false, out);
        latency.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count());
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto deadline = start;
    for (int i = 0; i < frames; ++i) {
      std::this_thread::sleep_until(deadline);
      deadline += std::chrono::nanoseconds(1'000'000'000 / fps);
      const auto at = std::chrono::steady_clock::now();
      auto picture = screen->grab(0, 0, 1920, 1080, 1920, 1080);
      if (!picture) {
        ++failedGrabs;
        continue;
      }
      std::lock_guard g(lock);
      queue.emplace_back(std::move(picture), at);
      if (queue.size() > 2) queue.pop_front();  // the host keeps the newest pictures
      cv.notify_one();
    }
    {
      std::lock_guard g(lock);
      done = true;
      cv.notify_one();
    }
    encodeThread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ourFps = latency.size() / seconds;
    state.counters["failed_grabs"] = failedGrabs;
    std::sort(latency.begin(), latency.end());
    double sum = 0;
    for (double v : latency) sum += v;
    ourMs = latency.empty() ? 0 : sum / latency.size();
    p95 = latency.empty() ? 0 : latency[latency.size() * 95 / 100];

    // ffmpeg on the same display, same number of frames.
    const auto ffStart = std::chrono::steady_clock::now();
    auto log = vztest::sh("ffmpeg -nostdin -hide_banner -f x11grab -video_size 1920x1080 -framerate 60 -i " + x.name() +
                          " -frames:v " + std::to_string(frames) +
                          " -c:v libx265 -preset ultrafast -tune zerolatency -b:v 20M -f null - 2>&1");
    const double ffSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - ffStart).count();
    std::string lastFrame;
    const std::regex frameCount(R"(frame=\s*(\d+))");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), frameCount); it != std::sregex_iterator(); ++it)
      lastFrame = (*it)[1];
    ffFps = lastFrame.empty() ? 0 : std::stod(lastFrame) / ffSeconds;
  }
  state.counters["our_fps"] = ourFps;
  state.counters["our_ms_per_frame"] = ourMs;
  state.counters["our_p95_ms"] = p95;
  state.counters["ffmpeg_fps"] = ffFps;
  state.counters["ratio"] = ffFps > 0 ? ourFps / ffFps : 0;
}
BENCHMARK(BM_CaptureEncode1080p60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
