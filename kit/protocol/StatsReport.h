#pragma once
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace zuzoze {

// One end's statistics of the last interval, sent once a second.
struct StatsReport {
  std::optional<double> fps;
  std::optional<double> kbps;
  std::optional<std::int64_t> framesDropped;
  std::optional<double> codecMs;
  std::optional<double> frameAgeMs;  // client only
  std::optional<double> rttMs;       // client only

  bool operator==(const StatsReport&) const = default;
};

void to_json(nlohmann::json& j, const StatsReport& s);
void from_json(const nlohmann::json& j, StatsReport& s);

}  // namespace zuzoze
