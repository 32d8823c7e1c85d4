#pragma once
// The pitch of a recorded tone, for tests that play one through the sound system.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace vztest {

// Frequency of the first channel of interleaved 48 kHz samples (integers or floats) from the distances between its
// rising zero crossings. Only distances near the typical one count: a stall of the sound on a
// loaded machine (a stretch of silence, a cut wave) says nothing of the pitch. 0 without a wave.
template <class Sample>
double pitchHz(const std::vector<Sample>& samples, int channels = 1, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  const auto step = static_cast<std::size_t>(channels);
  to = std::min(to, samples.size());
  std::vector<long> periods;
  long last = -1;
  for (std::size_t i = from + step; i < to; i += step)
    if (samples[i - step] < 0 && samples[i] >= 0) {
      const long at = static_cast<long>(i / step);
      if (last >= 0) periods.push_back(at - last);
      last = at;
    }
  if (periods.empty()) return 0;
  auto sorted = periods;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double typical = static_cast<double>(sorted[sorted.size() / 2]);
  double sum = 0;
  int n = 0;
  for (long p : periods)
    if (std::abs(static_cast<double>(p) - typical) <= typical / 4) sum += static_cast<double>(p), ++n;
  return 48000.0 * n / sum;
}

}  // namespace vztest
