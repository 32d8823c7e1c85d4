#include "kit/protocol/StreamQuality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kit/protocol/Json.h"

namespace zuzoze {

const std::array<std::int64_t, 20>& StreamQuality::bitrateChoices() {
  static const std::array<std::int64_t, 20> choices = [] {
    constexpr double mbits[] = {0.5, 1, 1.5, 2, 3, 4, 5, 6, 8, 10, 12, 15, 20, 25, 30, 40, 50, 60, 80, 100};
    std::array<std::int64_t, 20> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int64_t>(mbits[i] * 1000000);
    return out;
  }();
  return choices;
}

StreamQuality StreamQuality::normalized() const {
  StreamQuality q;
  if (bitrate) q.bitrate = std::clamp(*bitrate, minimumBitrate, maximumBitrate);
  if (scale && std::isfinite(*scale) && *scale < 1) q.scale = *scale <= minimumScale ? minimumScale : *scale;
  return q;
}

std::int64_t StreamQuality::nearestBitrateChoice(std::int64_t to) {
  // Differences in unsigned arithmetic: exact for every int64 argument.
  auto distance = [to](std::int64_t c) {
    const auto a = static_cast<std::uint64_t>(to), b = static_cast<std::uint64_t>(c);
    return to >= c ? a - b : b - a;
  };
  const auto& choices = bitrateChoices();
  std::int64_t best = choices.front();
  for (auto c : choices)
    if (distance(c) < distance(best)) best = c;
  return best;
}

std::string StreamQuality::describe(std::int64_t bitrate) {
  const double m = static_cast<double>(bitrate) / 1000000.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, (m == std::round(m) || m >= 10) ? "%.0f Mbit/s" : "%.1f Mbit/s", m);
  return buf;
}

std::string StreamQuality::describeRate(double kbps) {
  char buf[64];
  if (kbps < 999.5)
    std::snprintf(buf, sizeof buf, "%.0f kbit/s", kbps);
  else
    std::snprintf(buf, sizeof buf, "%.1f Mbit/s", kbps / 1000);
  return buf;
}

ZUZOZE_JSON_FIELDS(StreamQuality, json::field("bitrate", &StreamQuality::bitrate),
                   json::field("scale", &StreamQuality::scale))

}  // namespace zuzoze
