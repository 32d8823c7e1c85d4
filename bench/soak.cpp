// The long session of bench/Soak.h as a program: half an hour by default, a sample of each
// process's memory and descriptors a minute, then the figures and whether they hold the goals
// (after the first 2 minutes memory grows by at most 5 % and descriptors not at all; every key,
// ping and clipboard text arrives, in order; the picture never waits more than 1 s).
//
//   soak [--minutes M] [--sample-seconds S] [--fps N] [--relay]
//
// Exit status 0 when every goal holds, 1 when one does not, 2 when the session did not run.
// It measures growth and freezes, not speed: run it at a low priority (nice -n 10) beside
// other work if need be.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/Soak.h"

int main(int argc, char** argv) {
  vzsoak::Options o;
  o.duration = std::chrono::minutes(30);
  o.sampleEvery = std::chrono::seconds(60);
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (!std::strcmp(argv[i], "--minutes") && more) o.duration = std::chrono::seconds(long(60 * std::atof(argv[++i])));
    else if (!std::strcmp(argv[i], "--sample-seconds") && more) o.sampleEvery = std::chrono::seconds(std::atol(argv[++i]));
    else if (!std::strcmp(argv[i], "--fps") && more) o.fps = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--relay")) o.relay = true;
    else {
      std::fprintf(stderr, "usage: soak [--minutes M] [--sample-seconds S] [--fps N] [--relay]\n");
      return 2;
    }
  }
  std::printf("%8s  %12s %6s  %12s %6s  %12s %6s\n", "seconds", "host KiB", "fds", "client KiB", "fds", "service KiB",
              "fds");
  o.onSample = [](const vzsoak::Sample& s) {
    std::printf("%8.0f", s.seconds);
    for (const auto& u : s.usage) std::printf("  %12ld %6ld", u.rssKiB, u.fds);
    std::printf("\n");
    std::fflush(stdout);
  };
  const auto r = vzsoak::run(o);
  if (!r.failure.empty() && r.samples.size() < 2) {
    std::printf("the session did not run: %s\n", r.failure.c_str());
    return 2;
  }
  const double settled = std::min(120.0, r.samples.back().seconds / 2);
  bool ok = r.failure.empty();
  std::printf("\nafter the first %.0f s:\n", settled);
  for (int i = 0; i < vzsoak::roles; ++i) {
    const double rss = r.rssGrowth(i, settled);
    const long fds = r.fdGrowth(i, settled);
    ok = ok && rss <= 0.05 && fds == 0;
    std::printf("  %-8s memory grew %+.1f %% (goal <= 5 %%), descriptors %+ld (goal 0)\n", vzsoak::roleName(i), 100 * rss,
                fds);
  }
  std::printf("keys: %d typed, %d arrived, %d out of order\n", r.keysTyped, r.keysArrived, r.keysOutOfOrder);
  std::printf("pings: %d sent, %d pongs, %d out of order\n", r.pings, r.pongs, r.pongsOutOfOrder);
  std::printf("clipboard: to the host %d of %d; to the client %d of %d, %d out of order\n", r.clipsToHostArrived,
              r.clipsToHost, r.clipsToClientArrived, r.clipsToClient, r.clipsToClientOutOfOrder);
  std::printf("picture: %d frames decoded in %d s, longest wait %.0f ms in second %d (goal <= 1000 ms); path %s\n",
              r.decodedFrames, r.reportSeconds, r.longestFreezeMs, r.longestFreezeAt, r.path.c_str());
  // The host's own view at a few moments: frame rate, data rate, encode time, refusals.
  for (std::size_t i = 0; i < r.hostStats.size(); i += std::max<std::size_t>(1, r.hostStats.size() / 6))
    std::printf("  host %s\n", r.hostStats[i].c_str());
  ok = ok && r.keysArrived == r.keysTyped && !r.keysOutOfOrder && r.pongs == r.pings && !r.pongsOutOfOrder &&
       r.clipsToHostArrived == r.clipsToHost && r.clipsToClientArrived == r.clipsToClient &&
       r.longestFreezeMs <= 1000;
  if (!r.failure.empty()) std::printf("failure: %s\n", r.failure.c_str());
  std::printf("%s\n", ok ? "every goal holds" : "a goal does not hold");
  return ok ? 0 : 1;
}
