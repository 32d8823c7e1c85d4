// End to end on loopback: the host executable captures a 1920x1080 Xvfb display at 60 fps,
// encodes HEVC (x265, zero latency) and sends it to the test client, which decodes every frame;
// once over the development TCP link and once over QUIC through the project's rendezvous
// service (the test client pairs from the host's QR link with the kit's client link, the host
// approving by its development option; loopback paths allowed, so after the relay's first
// moments the session runs directly). Per link and frame: capture time stamp to decoded
// picture, p50 and p99 over 600 frames, and the sustained frame rate; beside them the host's
// capture-to-encoded share (its mean encode time from the statistics lines) and the client's
// decode time, so the link's share is what remains; QUIC's latencies over TCP's; and the host
// process's CPU in % of one core and in ms per frame while it streams, and while it streams a
// still screen. In the same run, the reference: ffmpeg grabbing the same display and encoding
// with libx265 (ultrafast, zerolatency, one frame thread, 10 Mbit/s), its fps and CPU per frame,
// and the host's CPU per frame over ffmpeg's.
//
// What the screen shows: a terminal scrolling text over a still desktop, a 1080p60 video full
// screen, or random bitmaps (bench/ScreenContent.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/ScreenContent.h"
#include "tests/e2e/HostLink.h"
#include "tests/service/ServiceProcess.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFrames = 600;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Figures {
  double p50, p99, fps, encode, decode, seconds, hostCpu;
};

// The test client on `link` for 600 frames after a second's warm-up; nothing when frames stop.
// `meanwhile` runs after the frames, the client still connected.
std::optional<Figures> measure(vztest::LineProcess& host, const std::string& link,
                               const std::function<void()>& meanwhile = {}) {
  vztest::LineProcess client({VZ_TOOL_vz_test_client, link, "--hello", "1920x1080", "--quiet-frames"});
  // Warm-up: the first second holds the encoder's start (and over QUIC the move off the relay).
  client.waitFor([](const std::string& l) { return l.rfind("decoded 60 ", 0) == 0; }, 30s);
  std::size_t from = client.lines().size();
  const std::size_t hostFrom = host.lines().size();
  const auto started = std::chrono::steady_clock::now();
  const double cpu0 = vzbench::processCpuSeconds(host.pid());
  std::vector<double> latency, decode;
  while (latency.size() < kFrames) {
    std::size_t at = 0;
    auto line = client.waitFor([](const std::string& l) { return l.rfind("decoded ", 0) == 0; }, 10s, from, &at);
    if (!line) return std::nullopt;
    from = at + 1;
    std::istringstream in(line->substr(8));
    long long n, age, dec = 0;
    in >> n >> age >> dec;
    latency.push_back(age / 1000.0);
    decode.push_back(dec / 1000.0);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double hostCpu = 100 * (vzbench::processCpuSeconds(host.pid()) - cpu0) / seconds;
  if (meanwhile) meanwhile();
  // The host's mean encode time over the measured seconds.
  double encodeSum = 0;
  int encodeCount = 0;
  const auto lines = host.lines();
  for (std::size_t i = hostFrom; i < lines.size(); ++i) {
    const auto& l = lines[i];
    auto p = l.find(" encode ");
    if (l.find("stats: 1920x1080") == std::string::npos || p == std::string::npos) continue;
    encodeSum += std::atof(l.c_str() + p + 8);
    ++encodeCount;
  }
  return Figures{percentile(latency, 0.5), percentile(latency, 0.99), static_cast<double>(latency.size()) / seconds,
                 encodeCount ? encodeSum / encodeCount : 0, percentile(decode, 0.5), seconds, hostCpu};
}

void BM_HostToClientLatency(benchmark::State& state) {
  vztest::XServer x(1920, 1080);
  if (!x.ready()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  const auto screen = vzbench::Screen(state.range(0));
  state.SetLabel(vzbench::screenName(screen));
  std::optional<vzbench::ScreenContent> content(std::in_place, x.name(), screen);
  auto stopAnimator = [&] { content.reset(); };
  for (auto _ : state) {
    vztest::ServiceProcess service;
    double seconds = 0;
    for (const bool quic : {false, true}) {
      const std::string prefix = quic ? "quic_" : "tcp_";
      std::vector<std::string> args{"--source", "display", "--fps", "60"};
      if (quic) args.push_back("--auto-approve-pairing");
      vztest::HostProcess host(x.name(), args, {},
                               quic ? std::optional<std::string>(service.base_url()) : std::nullopt);
      if (host.link.empty()) {
        state.SkipWithError("the host did not start");
        return stopAnimator();
      }
      std::function<void()> still;
      if (!quic)
        still = [&] {
          // The same session with nothing moving: the host should be all but idle.
          content.reset();
          vzbench::ScreenContent nothing(x.name(), vzbench::Screen::still);
          const double cpu0 = vzbench::processCpuSeconds(host->pid());
          std::this_thread::sleep_for(5s);
          state.counters["still_host_cpu_pct"] = 100 * (vzbench::processCpuSeconds(host->pid()) - cpu0) / 5;
          content.emplace(x.name(), screen);
        };
      auto r = measure(*host, host.link, still);
      if (!r) {
        state.SkipWithError(("fewer frames than measured over " + prefix).c_str());
        return stopAnimator();
      }
      state.counters[prefix + "p50_ms"] = r->p50;
      state.counters[prefix + "p99_ms"] = r->p99;
      state.counters[prefix + "fps"] = r->fps;
      state.counters[prefix + "host_encode_ms"] = r->encode;
      state.counters[prefix + "client_decode_p50_ms"] = r->decode;
      state.counters[prefix + "host_cpu_pct"] = r->hostCpu;
      state.counters[prefix + "host_cpu_ms_per_frame"] = r->hostCpu / 100 * r->seconds * 1000 / double(kFrames);
      seconds += r->seconds;
    }
    state.counters["quic_over_tcp_p50"] = state.counters["quic_p50_ms"] / state.counters["tcp_p50_ms"];
    state.counters["quic_over_tcp_p99"] = state.counters["quic_p99_ms"] / state.counters["tcp_p99_ms"];
    const auto reference = vzbench::ffmpegReference(x.name(), 10'000'000);
    state.counters["ffmpeg_fps"] = reference.fps;
    state.counters["ffmpeg_cpu_ms_per_frame"] = reference.cpuMsPerFrame;
    if (reference.cpuMsPerFrame > 0)
      state.counters["quic_host_cpu_over_ffmpeg"] =
          state.counters["quic_host_cpu_ms_per_frame"] / reference.cpuMsPerFrame;
    state.SetIterationTime(seconds);
  }
  stopAnimator();
}
BENCHMARK(BM_HostToClientLatency)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
