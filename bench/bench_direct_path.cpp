// Direct paths on a LAN of two network namespaces: the time from the session's start on the
// relay to the direct path, and the time from cutting the LAN with nftables to the session
// being back on the relay. Each repetition is a fresh pair; the figures to read are the
// medians over 20 repetitions. Needs root (namespaces); reports an error without it.
#include <benchmark/benchmark.h>

#include "tests/link/lan_pair.h"

using namespace derurid;
using namespace std::chrono_literals;

namespace {

using Seconds = std::chrono::duration<double>;

void BM_TimeToDirectPath(benchmark::State& state) {
  for (auto _ : state) {
    test::LanPair p;
    if (auto why = p.setup(); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (!p.start(15s) || !test::LanPair::reach(p.cev, PathKind::DirectLocal, 20s)) {
      state.SkipWithError("no direct path");
      return;
    }
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - t0).count());
  }
}

void BM_TimeToRelayAfterACut(benchmark::State& state) {
  for (auto _ : state) {
    test::LanPair p;
    if (auto why = p.setup(); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    if (!p.start(15s) || !test::LanPair::reach(p.cev, PathKind::DirectLocal, 20s)) {
      state.SkipWithError("no direct path");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    p.cut(true);
    if (!test::LanPair::reach(p.cev, PathKind::Relay, 20s)) {
      state.SkipWithError("no fall-back");
      return;
    }
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - t0).count());
  }
}

}  // namespace

BENCHMARK(BM_TimeToDirectPath)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20);
BENCHMARK(BM_TimeToRelayAfterACut)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20);
