#pragma once
// Wall-clock time in microseconds since 1970: capture times, pings, frame ages.
// Not monotonic; throttles and periods use std::chrono::steady_clock instead.
#include <cstdint>
#include <functional>
#include <string>

namespace zuzoze {

struct WallClock {
  static std::int64_t nowMicros();
  // Local time of day as "HH:MM:SS.mmm"; milliseconds truncate.
  static std::string clockText(std::int64_t micros);
};

// Injectable source of WallClock::nowMicros for code that tests drive.
using WallClockSource = std::function<std::int64_t()>;

}  // namespace zuzoze
