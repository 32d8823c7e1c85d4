#pragma once
// The client's estimate of the host clock: one sample of round trip and
// offset per pong; the shortest round trip of the last `capacity` samples
// gives the offset. A plain value used on the client's main thread.
#include <cstdint>
#include <deque>
#include <optional>

#include "kit/protocol/ClockPing.h"

namespace zuzoze {

class ClockSync {
 public:
  explicit ClockSync(std::int64_t capacity) : capacity_(capacity < 0 ? 0 : capacity) {}

  // `receivedAt`: WallClock::nowMicros() when the pong arrived. A negative
  // round trip (the clock stepped back) is ignored.
  void add(const ClockPong& pong, std::int64_t receivedAt);

  // Host clock minus client clock, microseconds.
  std::optional<std::int64_t> offset() const;
  std::optional<double> bestRTTMs() const;
  std::int64_t clientTime(std::int64_t hostTime) const { return hostTime - offset().value_or(0); }

  std::size_t sampleCount() const { return samples_.size(); }

 private:
  struct Sample {
    std::int64_t rtt;
    std::int64_t offset;
  };
  const Sample* best() const;

  std::deque<Sample> samples_;
  std::int64_t capacity_;
};

}  // namespace zuzoze
