#pragma once
// Waits before successive attempts: reconnecting a lost session, retrying after a wake.
#include <optional>
#include <vector>

namespace zuzoze {

struct ReconnectPolicy {
  std::vector<double> delays;  // seconds, one per attempt

  int attempts() const { return static_cast<int>(delays.size()); }
  // The wait before the 1-based attempt `n`; nothing outside 1...attempts.
  std::optional<double> delay(int beforeAttempt) const {
    if (beforeAttempt < 1 || beforeAttempt > attempts()) return std::nullopt;
    return delays[static_cast<std::size_t>(beforeAttempt - 1)];
  }
  bool operator==(const ReconnectPolicy&) const = default;
};

}  // namespace zuzoze
