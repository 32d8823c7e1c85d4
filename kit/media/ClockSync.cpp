#include "kit/media/ClockSync.h"

namespace zuzoze {

void ClockSync::add(const ClockPong& pong, std::int64_t receivedAt) {
  const std::int64_t rtt = receivedAt - pong.clientTime;
  if (rtt < 0) return;
  // The host is taken to have read its clock in the middle of the round trip.
  const std::int64_t midpoint = pong.clientTime + rtt / 2;
  samples_.push_back({rtt, pong.hostTime - midpoint});
  while (static_cast<std::int64_t>(samples_.size()) > capacity_) samples_.pop_front();
}

const ClockSync::Sample* ClockSync::best() const {
  const Sample* best = nullptr;
  for (const Sample& s : samples_) {
    if (!best || s.rtt < best->rtt) best = &s;  // the older one wins a tie
  }
  return best;
}

std::optional<std::int64_t> ClockSync::offset() const {
  if (const Sample* s = best()) return s->offset;
  return std::nullopt;
}

std::optional<double> ClockSync::bestRTTMs() const {
  if (const Sample* s = best()) return static_cast<double>(s->rtt) / 1000.0;
  return std::nullopt;
}

}  // namespace zuzoze
