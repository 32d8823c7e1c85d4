// End to end on loopback: the host executable captures a 1920x1080 Xvfb display at 60 fps,
// encodes HEVC (x265, zero latency) and sends it over the development link to the test client,
// which decodes every frame. Per frame: capture time stamp to decoded picture, p50 and p99 over
// 600 frames, and the sustained frame rate; beside it the host's capture-to-encoded share (its
// mean encode time from the statistics lines) and the client's decode time, so the link's share
// is what remains.
//
// The screen keeps changing: the root window cycles through six random bitmaps, one every 33 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/e2e/LineProcess.h"
#include "tests/support/Peers.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFrames = 600;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_HostToClientLatency(benchmark::State& state) {
  vztest::XServer x(1920, 1080);
  if (!x.ready()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  vztest::TempDir dir;
  std::vector<std::string> bitmaps;
  unsigned seed = 7;
  for (int b = 0; b < 6; ++b) {
    bitmaps.push_back((dir / ("tile" + std::to_string(b) + ".xbm")).string());
    FILE* f = std::fopen(bitmaps.back().c_str(), "w");
    std::fprintf(f, "#define t_width 256\n#define t_height 256\nstatic unsigned char t_bits[] = {\n");
    for (int i = 0; i < 256 * 32; ++i) {
      seed = seed * 1103515245u + 12345u;
      std::fprintf(f, "%s%u", i ? "," : "", (seed >> 16) & 0xff);
    }
    std::fprintf(f, "};\n");
    std::fclose(f);
  }
  std::atomic<bool> stop{false};
  std::thread animator([&] {
    int i = 0;
    while (!stop) {
      ++i;
      std::system(("DISPLAY=" + x.name() + " xsetroot -bitmap " + bitmaps[i % 6] + " -fg '#" +
                   std::to_string(200000 + (i * 7919) % 700000) + "' -bg '#102030' 2>/dev/null")
                      .c_str());
      std::this_thread::sleep_for(33ms);
    }
  });
  for (auto _ : state) {
    vztest::LineProcess host({VZ_VUZORUD, "--source", "display", "--fps", "60", "--tcp-listen", "127.0.0.1:0"},
                             {{"DISPLAY", x.name()}, {"QT_QPA_PLATFORM", "offscreen"}});
    auto listening = host.waitForText("link: listening at ", 15s);
    if (!listening) {
      state.SkipWithError("the host did not start");
      break;
    }
    const auto link = listening->substr(listening->find("vuzorud://"));
    vztest::LineProcess client({VZ_TOOL_vz_test_client, link, "--hello", "1920x1080", "--quiet-frames"});
    // Warm-up: the first second holds the encoder's start.
    client.waitFor([](const std::string& l) { return l.rfind("decoded 60 ", 0) == 0; }, 20s);
    std::size_t from = client.lines().size();
    const auto started = std::chrono::steady_clock::now();
    std::vector<double> latency, decode;
    while (latency.size() < kFrames) {
      std::size_t at = 0;
      auto line = client.waitFor([](const std::string& l) { return l.rfind("decoded ", 0) == 0; }, 10s, from, &at);
      if (!line) break;
      from = at + 1;
      std::istringstream in(line->substr(8));
      long long n, age, dec = 0;
      in >> n >> age >> dec;
      latency.push_back(age / 1000.0);
      decode.push_back(dec / 1000.0);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The host's mean encode time over the measured seconds.
    double encodeSum = 0;
    int encodeCount = 0;
    for (const auto& l : host.lines()) {
      auto p = l.find(" encode ");
      if (l.find("stats: 1920x1080") == std::string::npos || p == std::string::npos) continue;
      encodeSum += std::atof(l.c_str() + p + 8);
      ++encodeCount;
    }
    if (latency.size() < kFrames) {
      state.SkipWithError("fewer frames than measured");
      break;
    }
    state.counters["p50_ms"] = percentile(latency, 0.5);
    state.counters["p99_ms"] = percentile(latency, 0.99);
    state.counters["fps"] = static_cast<double>(latency.size()) / seconds;
    state.counters["host_encode_ms"] = encodeCount ? encodeSum / encodeCount : 0;
    state.counters["client_decode_p50_ms"] = percentile(decode, 0.5);
    state.SetIterationTime(seconds);
  }
  stop = true;
  animator.join();
}
BENCHMARK(BM_HostToClientLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
