// Capture+encode of a 1920x1080 Xvfb display at 60 fps with the host's own classes (display
// capture with X Damage, conversion on the capture thread, x265 at one frame of delay), side by
// side with ffmpeg's x11grab -> libx265 (ultrafast, zerolatency, one frame thread) on the same
// display showing the same content:
//   desktop: a terminal scrolling text over a still desktop;
//   motion:  a 1080p60 test video played full screen;
//   random:  random 256x256 bitmaps tiled over the whole screen every 50 ms (worst case);
//   still:   nothing moves (the host's CPU only; ffmpeg is not run);
//   typing:  a mostly still desktop, a character typed every 120 ms and a clock;
//   scrolling: a full-screen terminal of dense text scrolling about a row per picture.
// Counters: fps (pictures encoded per second), age p50/p99 (capture stamp -> encoded, ms),
// encode ms, the host side's CPU in % of one core and in ms per encoded picture (this process:
// capture, conversion, encoding), ffmpeg's fps and CPU per picture, and the ratios; the load
// average before and after. ffmpeg encodes every grab, also the repeats of a picture, which cost
// it little, while the host encodes only changes: on random bitmaps, whose changes are counted,
// both are also given as CPU per change of the screen.
// BM_CaptureEncodeWorkers: the same with 2 to 6 workers in the encoder's pool.
// BM_Quality4Mbps: 120 pictures captured once (raw BGRA), encoded at 4 Mbit/s by the host's
// encoder and by ffmpeg's libx265 at the same settings; CPU per picture of each, PSNR of each
// decoded stream against the captured pictures (compared in RGB, each decoded with its own colour
// matrix), and one decoded picture of each saved as PNG in the working folder. Neither reaches
// the rate exactly, so the host's encoder runs again, asked for the rate ffmpeg reached, with its
// own switches and with others beside them (the preset's, and one switch changed at a time).
// BM_EncodeKeptPictures: the host's encoder alone on kept pictures (see VZ_QUALITY_PICTURES), for
// counting instructions under callgrind.
// A third benchmark measures x265 alone on captured desktop pictures with 1 to 4 slices.
// A fourth runs the same capture+encode on a headless Wayland desktop (mutter, the portals,
// PipeWire) beside Xvfb, a terminal scrolling text on each: fps, CPU per picture, and the
// compositor's own rate (the pictures PipeWire delivered, each one a change) and CPU, since the
// compositor renders in software.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>

#include "app/host/capture/DisplayCaptureSource.h"
#include "app/host/capture/DisplayCatalog.h"
#include "app/host/video/VideoEncoder.h"
#include "kit/media/WallClock.h"
#include "platform/HevcEncoder.h"
#include "bench/ScreenContent.h"
#include "platform/Desktop.h"
#include "platform/DesktopEnvironment.h"
#include "tests/app/host/XServer.h"
#include "tests/e2e/wayland/WaylandDesktop.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() { return vzbench::processCpuSeconds(::getpid()); }

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

struct Measured {
  double fps = 0, p50 = 0, p99 = 0, encodeMs = 0, cpu = 0, cpuMsPerFrame = 0, unchangedPerSecond = 0,
         capturedPerSecond = 0, cpuMsPerChange = 0;
};

// The host's capture source and encoder, as a session drives them, for `seconds`, on `desktop`;
// `workers` 0: as a session makes the encoder. With `content`, its changes are counted too.
Measured host(const std::shared_ptr<platform::DesktopEnvironment>& desktop, double seconds, int workers = 0,
              const vzbench::ScreenContent* content = nullptr) {
  Measured m;
  auto displays = vzhost::DisplayCatalog::list(0, *desktop);
  if (displays.empty()) return m;
  std::mutex lock;
  std::vector<double> ages, encodeMs;
  std::atomic<int> unchanged{0};
  std::atomic<bool> counting{false};
  platform::HevcConfig config;
  config.width = 1920, config.height = 1080, config.fps = 60, config.bitrate = 10'000'000, config.threads = workers;
  std::string error;
  vzhost::VideoEncoder encoder(platform::HevcEncoder::make(config, error), 1920, 1080, 60, [&](vzhost::EncodedFrame f) {
    if (!counting) return;
    std::lock_guard g(lock);
    ages.push_back(double(zuzoze::WallClock::nowMicros() - f.captureTime) / 1000);
    encodeMs.push_back(f.encodeMs);
  });
  std::atomic<bool> first{true};
  std::atomic<int> captured{0};
  // Declared before the source: it is stopped (or goes) before its sink does.
  struct Sink final : vzhost::FrameSink {
    std::function<void(const vzhost::CapturedFrame&)> take;
    void deliver(const vzhost::CapturedFrame& f) override { take(f); }
  } sink;
  auto source = std::make_shared<vzhost::DisplayCaptureSource>(displays[0].id, false, false, desktop);
  sink.take = [&](const vzhost::CapturedFrame& f) {
    if (f.unchanged) {
      if (counting) ++unchanged;
      return;
    }
    if (counting) ++captured;
    encoder.encode(f.pixelBuffer, f.captureTime, first.exchange(false));
  };
  source->start(1920, 1080, 60, sink);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  counting = true;
  const int changes0 = content ? content->changes() : 0;
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  counting = false;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  const int changes = content ? content->changes() - changes0 : 0;
  m.cpu = 100 * cpu / wall;
  m.cpuMsPerChange = changes > 0 ? 1000 * cpu / changes : 0;
  source->stop();
  encoder.invalidate();
  std::lock_guard g(lock);
  m.fps = double(ages.size()) / wall;
  m.p50 = percentile(ages, 0.5);
  m.p99 = percentile(ages, 0.99);
  m.encodeMs = percentile(encodeMs, 0.5);
  m.unchangedPerSecond = unchanged / wall;
  m.cpuMsPerFrame = ages.empty() ? 0 : 1000 * cpu / double(ages.size());
  m.capturedPerSecond = captured / wall;
  return m;
}

void BM_CaptureEncode1080p60(benchmark::State& state) {
  vztest::hostx::XServer x("1920x1080x24");
  if (!x.ready()) {
    state.SkipWithError("Xvfb unavailable");
    return;
  }
  const auto screen = vzbench::Screen(state.range(0));
  const int workers = int(state.range(1));
  vzbench::ScreenContent content(x.name(), screen);
  const double load0 = loadAverage();
  Measured ours;
  vzbench::Reference theirs;
  double theirsPerChange = 0;
  for (auto _ : state) {
    ours = host(platform::makeDesktop(x.name()), 5, workers, &content);
    if (screen != vzbench::Screen::still && workers == 0) {
      const int changes0 = content.changes();
      theirs = vzbench::ffmpegReference(x.name(), 10'000'000);
      const int changes = content.changes() - changes0;
      theirsPerChange = changes > 0 ? 1000 * theirs.cpuSeconds / changes : 0;
    }
  }
  state.SetLabel(vzbench::screenName(screen));
  state.counters["load_before"] = load0;
  state.counters["load_after"] = loadAverage();
  state.counters["fps"] = ours.fps;
  state.counters["age_p50_ms"] = ours.p50;
  state.counters["age_p99_ms"] = ours.p99;
  state.counters["encode_ms"] = ours.encodeMs;
  state.counters["cpu_pct"] = ours.cpu;
  state.counters["cpu_ms_per_frame"] = ours.cpuMsPerFrame;
  state.counters["unchanged_per_s"] = ours.unchangedPerSecond;
  if (theirs.cpuSeconds > 0) {
    state.counters["ffmpeg_fps"] = theirs.fps;
    state.counters["ratio"] = theirs.fps > 0 ? ours.fps / theirs.fps : 0;
    state.counters["ffmpeg_cpu_ms_per_frame"] = theirs.cpuMsPerFrame;
    state.counters["cpu_ratio"] = theirs.cpuMsPerFrame > 0 ? ours.cpuMsPerFrame / theirs.cpuMsPerFrame : 0;
  }
  if (ours.cpuMsPerChange > 0 && theirsPerChange > 0) {
    state.counters["cpu_ms_per_change"] = ours.cpuMsPerChange;
    state.counters["ffmpeg_cpu_ms_per_change"] = theirsPerChange;
    state.counters["cpu_ratio_per_change"] = ours.cpuMsPerChange / theirsPerChange;
  }
}
// Contents: desktop, motion, random, still, typing, scrolling; the encoder's pool as a session
// makes it.
BENCHMARK(BM_CaptureEncode1080p60)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 5, 1), {0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// More workers: a lower age, more CPU per picture (desktop and scrolling; no ffmpeg).
BENCHMARK(BM_CaptureEncode1080p60)
    ->Name("BM_CaptureEncodeWorkers")
    ->ArgsProduct({{0, 5}, {2, 3, 4, 6}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double selfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Mean PSNR (dB, RGB) of `stream` against the raw BGRA pictures in `raw`; 0 when not measured.
double psnr(const std::string& stream, const std::string& raw) {
  const auto log = vztest::sh("ffmpeg -nostdin -hide_banner -i " + stream +
                              " -f rawvideo -pix_fmt bgra -s 1920x1080 -r 60 -i " + raw +
                              " -lavfi \"[0:v]format=gbrp[a];[1:v]format=gbrp[b];[a][b]psnr\" -f null - 2>&1");
  std::smatch m;
  return std::regex_search(log, m, std::regex(R"(PSNR r:[0-9.inf]+ g:[0-9.inf]+ b:[0-9.inf]+ average:([0-9.]+))"))
             ? std::stod(m[1])
             : 0;
}

void savePng(const std::string& stream, const std::string& png, int picture) {
  vztest::sh("ffmpeg -nostdin -v error -y -i " + stream + " -vf \"select=eq(n\\," + std::to_string(picture) +
             ")\" -frames:v 1 " + png);
}

using Tuning = std::vector<std::pair<std::string, std::string>>;
// Beside the host's own switches: the preset's (as before screen content was tuned for), and one
// switch changed at a time.
const std::vector<std::pair<std::string, Tuning>> otherSwitches = {
    {"preset", {{"me", "dia"}, {"psy-rd", "2"}, {"deblock", "1"}}},
    {"me_dia", {{"me", "dia"}}},
    {"psyrd_2", {{"psy-rd", "2"}}},
    {"deblock_on", {{"deblock", "1"}}},
    {"merange_24", {{"merange", "24"}}},
    {"merange_128", {{"merange", "128"}}},
    {"merge_2", {{"max-merge", "2"}}},
};

void BM_Quality4Mbps(benchmark::State& state) {
  vztest::hostx::XServer x("1920x1080x24");
  if (!x.ready()) {
    state.SkipWithError("Xvfb unavailable");
    return;
  }
  const auto screen = vzbench::Screen(state.range(0));
  state.SetLabel(vzbench::screenName(screen));
  const int W = 1920, H = 1080, count = 120;
  const std::int64_t bitrate = 4'000'000;
  const auto dir = std::filesystem::temp_directory_path() / ("vz-quality-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // VZ_QUALITY_PICTURES names a file of pictures kept between runs (captured into it when it is
  // missing), so that two builds are compared on the very same pictures.
  const char* kept = std::getenv("VZ_QUALITY_PICTURES");
  const std::string raw = kept ? std::string(kept) + "-" + vzbench::screenName(screen) + ".bgra"
                               : (dir / "captured.bgra").string();
  const std::string ours = (dir / "host.hevc").string(), theirs = (dir / "ffmpeg.hevc").string();
  const auto rawSize = std::uintmax_t(W) * H * 4 * count;
  std::error_code noFile;
  if (std::filesystem::file_size(raw, noFile) != rawSize) {
    vzbench::ScreenContent content(x.name(), screen);
    // Every grab kept as it came: into a raw file ffmpeg otherwise keeps to a constant rate by
    // repeating pictures whenever a grab comes late, and the 120 were 2 or 3 pictures repeated.
    vztest::sh("ffmpeg -nostdin -v error -f x11grab -video_size 1920x1080 -framerate 60 -i " + x.name() +
               " -frames:v " + std::to_string(count) + " -fps_mode passthrough -f rawvideo -pix_fmt bgra -y " + raw);
  }
  if (std::filesystem::file_size(raw, noFile) != rawSize) {
    state.SkipWithError("the pictures could not be captured");
    return;
  }
  {
    // How many pictures differ from the one before: what the encoders have to code.
    std::ifstream in(raw, std::ios::binary);
    std::string last(std::size_t(W) * H * 4, '\0'), next = last;
    int changed = 0;
    for (int i = 0; i < count && in.read(next.data(), std::streamsize(next.size())); ++i, last.swap(next))
      changed += i > 0 && next != last;
    state.counters["changed_pictures"] = changed;
  }
  // The host's encoder, as a session makes it, on the captured pictures at their 60 fps, into
  // `path`: its CPU seconds and bytes.
  auto encodeHost = [&](std::int64_t rate, const std::string& path,
                        const Tuning& tuning = {}) -> std::optional<std::pair<double, std::int64_t>> {
    platform::HevcConfig config;
    config.width = W, config.height = H, config.fps = 60, config.bitrate = rate, config.tuning = tuning;
    std::string error;
    auto encoder = platform::HevcEncoder::make(config, error);
    if (!encoder) {
      state.SkipWithError(error.c_str());
      return std::nullopt;
    }
    auto pool = platform::PixelBufferPool::make(W, H, platform::PixelFormat::bgra8);
    std::ifstream in(raw, std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    double cpu = 0;
    std::int64_t bytes = 0;
    std::vector<platform::HevcOutput> coded;
    for (int i = 0; i < count; ++i) {
      auto picture = pool->take();
      for (int y = 0; y < H; ++y) in.read(reinterpret_cast<char*>(picture->row(y)), W * 4);
      coded.clear();
      const double cpu0 = selfCpuSeconds();
      encoder->encode(*picture, std::int64_t(i) * 1'000'000 / 60, false, coded);
      cpu += selfCpuSeconds() - cpu0;
      const char start[4] = {0, 0, 0, 1};
      for (const auto& c : coded) {
        for (const auto& ps : c.parameterSets) {
          out.write(start, 4);
          out.write(reinterpret_cast<const char*>(ps.data()), std::streamsize(ps.size()));
          bytes += std::int64_t(ps.size());
        }
        for (std::size_t at = 0; at + 4 <= c.accessUnit.size();) {
          const std::size_t n = (std::size_t(c.accessUnit[at]) << 24) | (std::size_t(c.accessUnit[at + 1]) << 16) |
                                (std::size_t(c.accessUnit[at + 2]) << 8) | c.accessUnit[at + 3];
          out.write(start, 4);
          out.write(reinterpret_cast<const char*>(c.accessUnit.data() + at + 4), std::streamsize(n));
          at += 4 + n;
        }
        bytes += std::int64_t(c.accessUnit.size());
      }
    }
    return std::pair{cpu, bytes};
  };
  auto kbps = [&](double bytes) { return bytes * 8 * 60 / count / 1000; };
  state.counters["load_before"] = loadAverage();
  for (auto _ : state) {
    const auto host = encodeHost(bitrate, ours);
    if (!host) break;
    // ffmpeg's libx265 at the same settings on the same pictures; its own CPU figure.
    const auto log = vztest::sh("ffmpeg -nostdin -hide_banner -benchmark -f rawvideo -pix_fmt bgra -s 1920x1080 -r 60 -i " +
                                raw + " -pix_fmt yuv420p -c:v libx265 -preset ultrafast -tune zerolatency"
                                " -x265-params frame-threads=1:log-level=error -b:v " + std::to_string(bitrate) +
                                " -maxrate " + std::to_string(bitrate) + " -bufsize " + std::to_string(bitrate) +
                                " -f hevc -y " + theirs + " 2>&1");
    std::smatch m;
    double theirCpu = 0;
    if (std::regex_search(log, m, std::regex(R"(utime=([0-9.]+)s stime=([0-9.]+)s)")))
      theirCpu = std::stod(m[1]) + std::stod(m[2]);
    const std::string name = std::string("vz-quality-") + vzbench::screenName(screen);
    savePng(ours, name + "-host.png", count / 2);
    savePng(theirs, name + "-ffmpeg.png", count / 2);
    state.counters["host_psnr_db"] = psnr(ours, raw);
    state.counters["ffmpeg_psnr_db"] = psnr(theirs, raw);
    state.counters["host_cpu_ms_per_frame"] = 1000 * host->first / count;
    state.counters["ffmpeg_cpu_ms_per_frame"] = 1000 * theirCpu / count;
    state.counters["host_kbps"] = kbps(double(host->second));
    const double theirKbps = kbps(double(std::filesystem::file_size(theirs)));
    state.counters["ffmpeg_kbps"] = theirKbps;
    // Neither lands exactly on the rate: the host again, asked for the rate ffmpeg reached,
    // compares the two at the same bits.
    const std::string same = (dir / "host-same.hevc").string();
    if (const auto again = encodeHost(std::int64_t(theirKbps * 1000), same)) {
      state.counters["host_at_ffmpeg_rate_kbps"] = kbps(double(again->second));
      state.counters["host_at_ffmpeg_rate_psnr_db"] = psnr(same, raw);
      state.counters["host_at_ffmpeg_rate_cpu_ms"] = 1000 * again->first / count;
    }
    // The same, with other switches.
    for (const auto& [label, tuning] : otherSwitches) {
      const auto other = encodeHost(std::int64_t(theirKbps * 1000), same, tuning);
      if (!other) break;
      state.counters[label + "_kbps"] = kbps(double(other->second));
      state.counters[label + "_psnr_db"] = psnr(same, raw);
      state.counters[label + "_cpu_ms"] = 1000 * other->first / count;
    }
  }
  state.counters["load_after"] = loadAverage();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Quality4Mbps)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The host's encoder alone on the kept pictures of a content (VZ_QUALITY_PICTURES, made by
// BM_Quality4Mbps), the first 30, at 4 Mbit/s, with the switches of VZ_X265 ("name=value:..."):
// little besides x265 runs, so callgrind's instruction count compares switches on a busy machine.
void BM_EncodeKeptPictures(benchmark::State& state) {
  const char* kept = std::getenv("VZ_QUALITY_PICTURES");
  const auto screen = vzbench::Screen(state.range(0));
  const std::string raw = kept ? std::string(kept) + "-" + vzbench::screenName(screen) + ".bgra" : "";
  std::ifstream in(raw, std::ios::binary);
  if (!in) return state.SkipWithError("no kept pictures (VZ_QUALITY_PICTURES)");
  platform::HevcConfig config;
  config.width = 1920, config.height = 1080, config.fps = 60, config.bitrate = 4'000'000;
  std::stringstream switches(std::getenv("VZ_X265") ? std::getenv("VZ_X265") : "");
  for (std::string item; std::getline(switches, item, ':');)
    if (const auto eq = item.find('='); eq != std::string::npos)
      config.tuning.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  std::string error;
  auto encoder = platform::HevcEncoder::make(config, error);
  if (!encoder) return state.SkipWithError(error.c_str());
  auto pool = platform::PixelBufferPool::make(1920, 1080, platform::PixelFormat::bgra8);
  std::vector<std::shared_ptr<platform::PixelBuffer>> pictures;
  for (int i = 0; i < 30; ++i) {
    auto picture = pool->take();
    for (int y = 0; y < 1080; ++y) in.read(reinterpret_cast<char*>(picture->row(y)), 1920 * 4);
    pictures.push_back(std::move(picture));
  }
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::vector<platform::HevcOutput> out;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      out.clear();
      encoder->encode(*pictures[i], std::int64_t(i) * 1'000'000 / 60, false, out);
      for (const auto& o : out) bytes += std::int64_t(o.accessUnit.size());
    }
  }
  state.SetLabel(vzbench::screenName(screen));
  state.counters["kbps"] = double(bytes) * 8 * 60 / double(pictures.size()) / 1000;
}
BENCHMARK(BM_EncodeKeptPictures)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond);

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
  auto screen = platform::makeDesktop(x.name())->screen();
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
  Measured x11, wayland;
  double compositorCpu = 0;
  for (auto _ : state) {
    {
      vztest::hostx::XServer x("1920x1080x24");
      if (!x.ready()) return state.SkipWithError("Xvfb unavailable");
      vzbench::ScreenContent content(x.name(), vzbench::Screen::desktop);
      x11 = host(platform::makeDesktop(x.name()), 5);
    }
    vztest::WaylandDesktop desktop(vztest::Env{{"PORTAL", "1"}});
    if (!desktop.ready()) return state.SkipWithError(desktop.why().c_str());
    for (const auto& [k, v] : desktop.env()) setenv(k.c_str(), v.c_str(), 1);
    platform::setDesktop({platform::DesktopKind::wayland, "benchmark", {}});
    vztest::LineProcess approve({"/usr/bin/python3", vztest::waylandTools + "/approve.py"}, desktop.env());
    // The run's one desktop object: its grant is the one the capture then waits for.
    const auto wl = platform::makeDesktop();
    if (const auto grant = wl->grant(); !grant->ensure(std::chrono::seconds(60)))
      return state.SkipWithError(grant->why().c_str());
    vztest::LineProcess terminal({"foot", "--window-size-chars=180x56", "sh", "-c", vzbench::scrollingText}, desktop.env());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::ifstream pidFile(desktop.dir() / "compositor.pid");
    pid_t compositor = 0;
    pidFile >> compositor;
    const double c0 = vzbench::processCpuSeconds(compositor);
    const auto t0 = Clock::now();
    wayland = host(wl, 5);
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
