#pragma once
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace zuzoze {

// The client's clock ping; times are wall-clock microseconds since 1970.
struct ClockPing {
  std::uint32_t id = 0;  // counted from 1
  std::int64_t clientTime = 0;

  bool operator==(const ClockPing&) const = default;
};

// The host's answer: the ping's values and the host's own time.
struct ClockPong {
  std::uint32_t id = 0;
  std::int64_t clientTime = 0;
  std::int64_t hostTime = 0;

  bool operator==(const ClockPong&) const = default;
};

void to_json(nlohmann::json& j, const ClockPing& p);
void from_json(const nlohmann::json& j, ClockPing& p);
void to_json(nlohmann::json& j, const ClockPong& p);
void from_json(const nlohmann::json& j, ClockPong& p);

}  // namespace zuzoze
