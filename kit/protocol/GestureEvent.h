#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zuzoze {

// Trackpad gesture phase, numbered from 1; 0 is not a phase. Datagrams and
// JSON carry the number.
enum class GesturePhase : std::uint8_t { began = 1, changed = 2, ended = 3, cancelled = 4 };

constexpr std::uint8_t rawValue(GesturePhase p) { return static_cast<std::uint8_t>(p); }
constexpr std::optional<GesturePhase> gesturePhaseFromRaw(std::int64_t raw) {
  if (raw < 1 || raw > 4) return std::nullopt;
  return static_cast<GesturePhase>(raw);
}
void to_json(nlohmann::json& j, const GesturePhase& p);
void from_json(const nlohmann::json& j, GesturePhase& p);

// Body of the "gesture" message.
struct GestureEvent {
  enum class Kind { zoom, rotate, swipeHorizontal, swipeVertical };

  Kind kind = Kind::zoom;
  double value = 0;  // zoom: magnification step; rotate: degrees; swipes: signed offset
  GesturePhase phase = GesturePhase::began;

  // The host acts on a swipe once the changed-phase offsets of one swipe add up to this.
  static constexpr double swipeThreshold = 0.3;

  static std::string_view rawValue(Kind k);
  static std::optional<Kind> kindFromRaw(std::string_view text);

  bool operator==(const GestureEvent&) const = default;
};

void to_json(nlohmann::json& j, const GestureEvent::Kind& k);
void from_json(const nlohmann::json& j, GestureEvent::Kind& k);
void to_json(nlohmann::json& j, const GestureEvent& e);
void from_json(const nlohmann::json& j, GestureEvent& e);

}  // namespace zuzoze
