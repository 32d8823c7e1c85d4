#pragma once
// The client's microphone as the host played it: what the host's statistics say it received,
// skipped and left silent, and the recorded tone checked against them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/e2e/LineProcess.h"
#include "tests/support/Peers.h"

namespace vztest {

struct MicCounts {
  long packets = 0, dropped = 0, gapMs = 0;
};

// From the host's statistics line, once it counts at least `packets` (a 1.5 s tone is 75).
inline MicCounts micCounts(LineProcess& host, long packets = 75) {
  MicCounts c;
  host.waitFor(
      [&](const std::string& l) {
        const auto at = l.find("| mic: ");
        return at != std::string::npos &&
               std::sscanf(l.c_str() + at, "| mic: %ld packets, %*d filled in, %ld dropped, %*d ms waiting, %ld ms of gaps",
                           &c.packets, &c.dropped, &c.gapMs) == 3 &&
               c.packets >= packets;
      },
      std::chrono::seconds(10));
  return c;
}

// The tone is as long as was sent, less the 20 ms packets the host skipped to keep the delay
// short, plus the silence it played inside the tone when it ran dry (both on a busy machine).
inline void expectWholeTone(const Tone& tone, double seconds, const MicCounts& mic) {
  EXPECT_LE(tone.seconds, seconds + 0.15 + double(mic.gapMs) / 1000)
      << "loud from " << tone.first << " to " << tone.last << "; " << mic.gapMs << " ms of gaps";
  EXPECT_GE(tone.seconds, seconds - 0.15 - 0.02 * double(mic.dropped))
      << "loud from " << tone.first << " to " << tone.last << "; " << mic.dropped << " packet(s) skipped";
  EXPECT_GT(tone.seconds, seconds * 2 / 3) << mic.dropped << " packet(s) skipped";
}

}  // namespace vztest
