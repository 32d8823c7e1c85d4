// End to end on loopback: the host executable captures a 1920x1080 Xvfb display at 60 fps,
// encodes HEVC (x265, zero latency) and sends it to the test client, which decodes every frame;
// over the development TCP link and over QUIC through the project's rendezvous service (the
// test client pairs from the host's QR link with the kit's client link, the host approving by
// its development option; loopback paths allowed, so after the relay's first moments the
// session runs directly). Each link runs twice, in the order TCP, QUIC, QUIC, TCP, 300 frames a
// run. Per link: capture time stamp to decoded picture, p50 and p99 over its 600 frames, and the
// sustained frame rate; beside them the host's capture-to-encoded share (its mean encode time
// from the statistics lines), its rate and refused sends, and the client's decode time, so the
// link's share is what remains; QUIC's latencies over TCP's; the host process's CPU in % of one
// core and in ms per frame while it streams, and while it streams a still screen; the client's
// and the service's CPU. In the same run, the reference: ffmpeg grabbing the same display and
// encoding with libx265 (ultrafast, zerolatency, one frame thread, 10 Mbit/s), its fps and CPU
// per frame, and the host's CPU per frame over ffmpeg's.
//
// What the screen shows: a terminal scrolling text over a still desktop, a 1080p60 video full
// screen, or random bitmaps (bench/ScreenContent.h).
//
// BM_WaylandBesideX11OverQuic: the same terminal over QUIC from Xvfb and from a headless Wayland
// desktop, with the compositor's CPU.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "bench/ScreenContent.h"
#include "tests/e2e/HostLink.h"
#include "tests/e2e/wayland/WaylandDesktop.h"
#include "tests/service/ServiceProcess.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFrames = 600;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// What one link's runs measured, summed over its runs.
struct Figures {
  std::vector<double> latency, decode;
  double seconds = 0, hostCpuSeconds = 0, clientCpuSeconds = 0, serviceCpuSeconds = 0;
  double encodeSum = 0, kbpsSum = 0, dropped = 0;
  int statLines = 0;
  std::vector<double> alongside;  // what the readings given to measure() grew by

  void add(const Figures& o) {
    latency.insert(latency.end(), o.latency.begin(), o.latency.end());
    decode.insert(decode.end(), o.decode.begin(), o.decode.end());
    seconds += o.seconds, hostCpuSeconds += o.hostCpuSeconds, encodeSum += o.encodeSum, kbpsSum += o.kbpsSum;
    clientCpuSeconds += o.clientCpuSeconds, serviceCpuSeconds += o.serviceCpuSeconds;
    alongside.resize(std::max(alongside.size(), o.alongside.size()));
    for (std::size_t i = 0; i < o.alongside.size(); ++i) alongside[i] += o.alongside[i];
    dropped += o.dropped, statLines += o.statLines;
  }
};

// The test client on `link` for `frames` frames after a second's warm-up; nothing when frames
// stop. `meanwhile` runs after the frames, the client still connected. `alongside` are readings
// of the desktop (a process's CPU seconds, a count), taken when the measured frames start and end.
std::optional<Figures> measure(vztest::LineProcess& host, const std::string& link, std::size_t frames,
                               pid_t service, const std::function<void()>& meanwhile = {},
                               const std::vector<std::function<double()>>& alongside = {}) {
  vztest::LineProcess client({VZ_TOOL_vz_test_client, link, "--hello", "1920x1080", "--quiet-frames"});
  // Warm-up: the first second holds the encoder's start (and over QUIC the move off the relay).
  client.waitFor([](const std::string& l) { return l.rfind("decoded 60 ", 0) == 0; }, 30s);
  std::size_t from = client.lines().size();
  const std::size_t hostFrom = host.lines().size();
  const auto started = std::chrono::steady_clock::now();
  const double cpu0 = vzbench::processCpuSeconds(host.pid()), clientCpu0 = vzbench::processCpuSeconds(client.pid()),
               serviceCpu0 = vzbench::processCpuSeconds(service);
  Figures f;
  for (const auto& read : alongside) f.alongside.push_back(read());
  while (f.latency.size() < frames) {
    std::size_t at = 0;
    auto line = client.waitFor([](const std::string& l) { return l.rfind("decoded ", 0) == 0; }, 10s, from, &at);
    if (!line) return std::nullopt;
    from = at + 1;
    std::istringstream in(line->substr(8));
    long long n, age, dec = 0;
    in >> n >> age >> dec;
    f.latency.push_back(age / 1000.0);
    f.decode.push_back(dec / 1000.0);
  }
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  f.hostCpuSeconds = vzbench::processCpuSeconds(host.pid()) - cpu0;
  f.clientCpuSeconds = vzbench::processCpuSeconds(client.pid()) - clientCpu0;
  f.serviceCpuSeconds = vzbench::processCpuSeconds(service) - serviceCpu0;
  for (std::size_t i = 0; i < alongside.size(); ++i) f.alongside[i] = alongside[i]() - f.alongside[i];
  // The host's encode time and rate over the measured seconds (not over what `meanwhile`
  // does), and its refused sends (each one costs a keyframe).
  const auto lines = host.lines();
  if (meanwhile) meanwhile();
  for (std::size_t i = hostFrom; i < lines.size(); ++i) {
    const auto& l = lines[i];
    auto p = l.find(" encode ");
    if (l.find("stats: 1920x1080") == std::string::npos || p == std::string::npos) continue;
    f.encodeSum += std::atof(l.c_str() + p + 8);
    ++f.statLines;
    if (auto k = l.rfind(", ", l.find(" kbps")); k != std::string::npos) f.kbpsSum += std::atof(l.c_str() + k + 2);
    if (auto d = l.find(", dropped "); d != std::string::npos) f.dropped += std::atof(l.c_str() + d + 10);
  }
  return f;
}

// One link's figures, as counters whose names start with `prefix`.
void report(benchmark::State& state, const std::string& prefix, const Figures& f) {
  const double lines = std::max(f.statLines, 1);
  state.counters[prefix + "p50_ms"] = percentile(f.latency, 0.5);
  state.counters[prefix + "p99_ms"] = percentile(f.latency, 0.99);
  state.counters[prefix + "fps"] = double(f.latency.size()) / f.seconds;
  state.counters[prefix + "host_encode_ms"] = f.encodeSum / lines;
  state.counters[prefix + "client_decode_p50_ms"] = percentile(f.decode, 0.5);
  state.counters[prefix + "host_cpu_pct"] = 100 * f.hostCpuSeconds / f.seconds;
  state.counters[prefix + "host_kbps"] = f.kbpsSum / lines;
  state.counters[prefix + "host_dropped_sends"] = f.dropped;
  state.counters[prefix + "host_cpu_ms_per_frame"] = 1000 * f.hostCpuSeconds / double(f.latency.size());
  // What else runs meanwhile on the same machine: the client and the rendezvous service.
  state.counters[prefix + "client_cpu_pct"] = 100 * f.clientCpuSeconds / f.seconds;
  state.counters[prefix + "service_cpu_pct"] = 100 * f.serviceCpuSeconds / f.seconds;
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
    // Each link twice, in the order TCP, QUIC, QUIC, TCP: the scrolling terminal and the
    // machine's load drift over a run, and whichever link came second was measured slower.
    Figures tcp, quic;
    bool stillMeasured = false;
    for (const bool overQuic : {false, true, true, false}) {
      const std::string prefix = overQuic ? "quic" : "tcp";
      std::vector<std::string> args{"--source", "display", "--fps", "60"};
      if (overQuic) args.push_back("--auto-approve-pairing");
      vztest::HostProcess host(x.name(), args, {},
                               overQuic ? std::optional<std::string>(service.base_url()) : std::nullopt);
      if (host.link.empty()) {
        state.SkipWithError("the host did not start");
        return stopAnimator();
      }
      std::function<void()> still;
      if (!overQuic && !std::exchange(stillMeasured, true))
        still = [&] {
          // The same session with nothing moving: the host should be all but idle.
          content.reset();
          vzbench::ScreenContent nothing(x.name(), vzbench::Screen::still);
          const double cpu0 = vzbench::processCpuSeconds(host->pid());
          std::this_thread::sleep_for(5s);
          state.counters["still_host_cpu_pct"] = 100 * (vzbench::processCpuSeconds(host->pid()) - cpu0) / 5;
          content.emplace(x.name(), screen);
        };
      auto r = measure(*host, host.link, kFrames / 2, service.pid(), still);
      if (!r) {
        state.SkipWithError(("fewer frames than measured over " + prefix).c_str());
        return stopAnimator();
      }
      (overQuic ? quic : tcp).add(*r);
    }
    double seconds = 0;
    for (const auto& [prefix, f] : {std::pair<std::string, const Figures&>{"tcp_", tcp}, {"quic_", quic}}) {
      report(state, prefix, f);
      seconds += f.seconds;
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

// The same scrolling terminal streamed over QUIC from a 1920x1080 Xvfb (xterm) and from a headless
// Wayland desktop (foot on mutter, captured through the portal and PipeWire, its sharing dialog
// approved as a user would). The compositor renders in software, so its CPU is measured beside
// the host's, and so is the rate at which it delivers pictures to the host's stream (PipeWire's
// profiler logs one line per cycle of the stream, a cycle per picture); the host takes the latest
// picture when it polls (60 times a second at most, less while its encoder is busy).
void BM_WaylandBesideX11OverQuic(benchmark::State& state) {
  for (auto _ : state) {
    vztest::ServiceProcess service;
    const std::vector<std::string> args{"--source", "display", "--fps", "60", "--auto-approve-pairing"};
    Figures x11, wayland;
    {
      vztest::XServer x(1920, 1080);
      if (!x.ready()) return state.SkipWithError("no Xvfb");
      vzbench::ScreenContent content(x.name(), vzbench::Screen::desktop);
      vztest::HostProcess host(x.name(), args, {}, service.base_url());
      auto r = host.link.empty() ? std::nullopt : measure(*host, host.link, kFrames, service.pid());
      if (!r) return state.SkipWithError(("X11: " + host->text()).c_str());
      x11 = *r;
    }
    {
      vztest::WaylandDesktop desktop(vztest::Env{{"PORTAL", "1"}});
      if (!desktop.ready()) return state.SkipWithError(desktop.why().c_str());
      vztest::LineProcess approve({"/usr/bin/python3", vztest::waylandTools + "/approve.py"}, desktop.env());
      // The desktop's session, with the host's own configuration folder.
      vztest::Env env;
      for (const auto& v : desktop.env())
        if (v.first != "XDG_CONFIG_HOME") env.push_back(v);
      auto wlArgs = args;
      wlArgs.insert(wlArgs.end(), {"--desktop", "wayland"});
      vztest::HostProcess host("", wlArgs, env, service.base_url());
      if (host.link.empty() ||
          !host->waitForText("permissions: the desktop shares 1 monitor(s) and takes remote input", 60s))
        return state.SkipWithError(("Wayland: " + approve.text() + host->text()).c_str());
      vztest::LineProcess terminal({"foot", "--window-size-chars=180x56", "sh", "-c", vzbench::scrollingText},
                                   desktop.env());
      std::this_thread::sleep_for(2s);
      pid_t compositor = 0;
      std::ifstream(desktop.dir() / "compositor.pid") >> compositor;
      // A video stream's cycles have no audio period: their lines start with 0.
      const auto cycles = (desktop.dir() / "profiler.log").string();
      vztest::LineProcess profiler({"pw-profiler", "-o", cycles}, desktop.env());
      auto pictures = [&] {
        std::ifstream in(cycles);
        double n = 0;
        for (std::string l; std::getline(in, l);) n += l.starts_with("0\t");
        return n;
      };
      auto r = measure(*host, host.link, kFrames, service.pid(), {},
                       {[&] { return vzbench::processCpuSeconds(compositor); }, pictures});
      if (!r) return state.SkipWithError(("Wayland: " + host->text()).c_str());
      wayland = *r;
    }
    report(state, "x11_", x11);
    report(state, "wl_", wayland);
    state.counters["wl_compositor_cpu_pct"] = 100 * wayland.alongside[0] / wayland.seconds;
    state.counters["wl_compositor_pictures_per_s"] = wayland.alongside[1] / wayland.seconds;
    state.SetIterationTime(x11.seconds + wayland.seconds);
  }
}
BENCHMARK(BM_WaylandBesideX11OverQuic)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
