// Capture+encode of a 1920x1080 Xvfb display at 60 fps with the host's own classes (display
// capture with X Damage, conversion on the capture thread, x265 at one frame of delay), side by
// side with ffmpeg's x11grab -> libx265 (ultrafast, zerolatency, one frame thread) on the same
// display showing the same content:
//   desktop: a terminal scrolling text over a still desktop;
//   motion:  a 1080p60 test video played full screen;
//   random:  random 256x256 bitmaps tiled over the whole screen every 50 ms (worst case);
//   still:   nothing moves (the host's CPU only; ffmpeg is not run).
// Counters: fps (pictures encoded per second), age p50/p99 (capture stamp -> encoded, ms),
// encode ms, the host side's CPU in % of one core, ffmpeg's fps and the ratio.
// A second benchmark measures x265 alone on captured desktop pictures with 1 to 4 slices.
// A third runs the same capture+encode on a headless Wayland desktop (mutter, the portals,
// PipeWire) beside Xvfb, a terminal scrolling text on each: fps, CPU per picture, and the
// compositor's own rate (the pictures PipeWire delivered, each one a change) and CPU, since the
// compositor renders in software.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>

#include "app/host/capture/DisplayCaptureSource.h"
#include "app/host/capture/DisplayCatalog.h"
#include "app/host/video/VideoEncoder.h"
#include "kit/media/WallClock.h"
#include "platform/HevcEncoder.h"
#include "bench/ScreenContent.h"
#include "platform/Desktop.h"
#include "platform/PortalSession.h"
#include "tests/app/host/XServer.h"
#include "tests/e2e/wayland/WaylandDesktop.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() { return vzbench::processCpuSeconds(::getpid()); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

struct Measured {
  double fps = 0, p50 = 0, p99 = 0, encodeMs = 0, cpu = 0, unchangedPerSecond = 0, capturedPerSecond = 0;
};

// The host's capture source and encoder, as a session drives them, for `seconds`, on the X
// display `display` ("" for the desktop the process was set up for).
Measured host(const std::string& display, double seconds) {
  Measured m;
  auto displays = vzhost::DisplayCatalog::list(0, display);
  if (displays.empty()) return m;
  std::mutex lock;
  std::vector<double> ages, encodeMs;
  std::atomic<int> unchanged{0};
  std::atomic<bool> counting{false};
  vzhost::VideoEncoder encoder(1920, 1080, 60, 10'000'000, false, false, [&](vzhost::EncodedFrame f) {
    if (!counting) return;
    std::lock_guard g(lock);
    ages.push_back(double(zuzoze::WallClock::nowMicros() - f.captureTime) / 1000);
    encodeMs.push_back(f.encodeMs);
  });
  auto source = std::make_shared<vzhost::DisplayCaptureSource>(displays[0].id, false, false, display);
  std::atomic<bool> first{true};
  std::atomic<int> captured{0};
  source->start(1920, 1080, 60, [&](const vzhost::CapturedFrame& f) {
    if (f.unchanged) {
      if (counting) ++unchanged;
      return;
    }
    if (counting) ++captured;
    encoder.encode(f.pixelBuffer, f.captureTime, first.exchange(false));
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  counting = true;
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  counting = false;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  m.cpu = 100 * (cpuSeconds() - cpu0) / wall;
  source->stop();
  encoder.invalidate();
  std::lock_guard g(lock);
  m.fps = double(ages.size()) / wall;
  m.p50 = percentile(ages, 0.5);
  m.p99 = percentile(ages, 0.99);
  m.encodeMs = percentile(encodeMs, 0.5);
  m.unchangedPerSecond = unchanged / wall;
  m.capturedPerSecond = captured / wall;
  return m;
}

// ffmpeg grabbing and encoding the same display: its own fps figure for 300 frames.
double ffmpeg(const vztest::hostx::XServer& x) {
  auto log = vztest::sh("ffmpeg -nostdin -hide_banner -f x11grab -video_size 1920x1080 -framerate 60 -i " + x.name() +
                        " -frames:v 300 -c:v libx265 -preset ultrafast -tune zerolatency -x265-params frame-threads=1"
                        " -b:v 10M -f null - 2>&1");
  std::string last;
  const std::regex fps(R"(fps=\s*([0-9.]+))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), fps); it != std::sregex_iterator(); ++it) last = (*it)[1];
  return last.empty() ? 0 : std::stod(last);
}

void BM_CaptureEncode1080p60(benchmark::State& state) {
  vztest::hostx::XServer x("1920x1080x24");
  if (!x.ready()) {
    state.SkipWithError("Xvfb unavailable");
    return;
  }
  const int kind = int(state.range(0));
  vzbench::ScreenContent content(x.name(), vzbench::Screen(kind));
  Measured ours;
  double theirs = 0;
  for (auto _ : state) {
    ours = host(x.name(), 5);
    if (kind != 3) theirs = ffmpeg(x);
  }
  state.SetLabel(vzbench::screenName(vzbench::Screen(kind)));
  state.counters["fps"] = ours.fps;
  state.counters["age_p50_ms"] = ours.p50;
  state.counters["age_p99_ms"] = ours.p99;
  state.counters["encode_ms"] = ours.encodeMs;
  state.counters["cpu_pct"] = ours.cpu;
  state.counters["unchanged_per_s"] = ours.unchangedPerSecond;
  if (kind != 3) {
    state.counters["ffmpeg_fps"] = theirs;
    state.counters["ratio"] = theirs > 0 ? ours.fps / theirs : 0;
  }
}
BENCHMARK(BM_CaptureEncode1080p60)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// x265 alone on 90 captured pictures of the scrolling terminal, with 1 to 4 slices.
void BM_EncodeDesktopSlices(benchmark::State& state) {
  vztest::hostx::XServer x("1920x1080x24");
  if (!x.ready()) {
    state.SkipWithError("Xvfb unavailable");
    return;
  }
  vzbench::ScreenContent content(x.name(), vzbench::Screen::desktop);
  platform::HevcConfig config;
  config.width = 1920, config.height = 1080, config.fps = 60, config.bitrate = 10'000'000;
  config.slices = int(state.range(0));
  std::string error;
  auto encoder = platform::HevcEncoder::make(config, error);
  auto screen = platform::X11Screen::open(x.name());
  if (!encoder || !screen) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<std::shared_ptr<const platform::HevcInput>> pictures;
  for (int i = 0; i < 90; ++i) {
    if (auto grab = screen->grab(0, 0, 1920, 1080, 1920, 1080))
      if (auto in = encoder->convert(*grab)) pictures.push_back(std::move(in));
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  double fps = 0;
  for (auto _ : state) {
    std::vector<platform::HevcOutput> out;
    const auto t0 = Clock::now();
    std::int64_t t = 0;
    for (auto& p : pictures) encoder->encode(*p, t += 16'667, false, out);
    fps = double(pictures.size()) / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["fps"] = fps;
}
BENCHMARK(BM_EncodeDesktopSlices)->DenseRange(1, 4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Xvfb and a headless Wayland desktop side by side, a terminal scrolling text on each.
void BM_CaptureEncodeWaylandBesideX11(benchmark::State& state) {
  const std::string scroll = "while :; do for f in /usr/include/c++/*/bits/*.h; do cat $f; done; done";
  Measured x11, wayland;
  double compositorCpu = 0;
  for (auto _ : state) {
    {
      vztest::hostx::XServer x("1920x1080x24");
      if (!x.ready()) return state.SkipWithError("Xvfb unavailable");
      vzbench::ScreenContent content(x.name(), vzbench::Screen::desktop);
      x11 = host(x.name(), 5);
    }
    vztest::WaylandDesktop desktop(vztest::Env{{"PORTAL", "1"}});
    if (!desktop.ready()) return state.SkipWithError(desktop.why().c_str());
    for (const auto& [k, v] : desktop.env()) setenv(k.c_str(), v.c_str(), 1);
    platform::setDesktop({platform::DesktopKind::wayland, "benchmark", {}});
    vztest::LineProcess approve({"/usr/bin/python3", vztest::waylandTools + "/approve.py"}, desktop.env());
    if (!platform::PortalSession::shared().ensure(std::chrono::seconds(60)))
      return state.SkipWithError(platform::PortalSession::shared().why().c_str());
    vztest::LineProcess terminal({"foot", "--window-size-chars=180x56", "sh", "-c", scroll}, desktop.env());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::ifstream pidFile(desktop.dir() / "compositor.pid");
    pid_t compositor = 0;
    pidFile >> compositor;
    const double c0 = vzbench::processCpuSeconds(compositor);
    const auto t0 = Clock::now();
    wayland = host("", 5);
    compositorCpu = 100 * (vzbench::processCpuSeconds(compositor) - c0) /
                    std::chrono::duration<double>(Clock::now() - t0).count();
  }
  auto perPicture = [](const Measured& m) { return m.fps > 0 ? m.cpu * 10 / m.fps : 0; };  // ms of CPU
  state.counters["x11_fps"] = x11.fps;
  state.counters["x11_cpu_pct"] = x11.cpu;
  state.counters["x11_cpu_ms_per_picture"] = perPicture(x11);
  state.counters["wl_fps"] = wayland.fps;
  state.counters["wl_captured_per_s"] = wayland.capturedPerSecond;
  state.counters["wl_age_p50_ms"] = wayland.p50;
  state.counters["wl_age_p99_ms"] = wayland.p99;
  state.counters["wl_cpu_pct"] = wayland.cpu;
  state.counters["wl_cpu_ms_per_picture"] = perPicture(wayland);
  state.counters["compositor_cpu_pct"] = compositorCpu;
}
BENCHMARK(BM_CaptureEncodeWaylandBesideX11)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
