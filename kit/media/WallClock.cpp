#include "kit/media/WallClock.h"

#include <cstdio>
#include <ctime>

namespace zuzoze {

std::int64_t WallClock::nowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1'000;
}

std::string WallClock::clockText(std::int64_t micros) {
  const std::int64_t seconds = micros / 1'000'000;
  const std::int64_t millis = micros / 1'000 - seconds * 1'000;
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return text;
}

}  // namespace zuzoze
