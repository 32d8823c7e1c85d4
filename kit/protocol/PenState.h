#pragma once
// Pen sample and full pen state as records with their JSON form, the body of the "pen" message.
// The binary form, the pen datagram and its sender, receiver and tracker are kit/input/'s.
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace zuzoze {

struct PenSample {
  std::uint16_t x = 0;         // 0 left ... 65535 right edge of the picture
  std::uint16_t y = 0;         // 0 top ... 65535 bottom edge
  std::uint16_t pressure = 0;  // 0 none ... 65535 full
  std::int8_t tiltX = 0;       // whole degrees, -90...90
  std::int8_t tiltY = 0;
  std::uint16_t twist = 0;     // whole degrees, 0...359

  // Tilts clamped into -90...90, twist taken modulo 360.
  PenSample normalized() const;

  bool operator==(const PenSample&) const = default;
};

// Body of the "pen" message: the full pen state of one moment. On the wire
// the sample's keys stand beside the state's own (no nested object).
struct PenState {
  PenSample sample;
  bool inRange = false;
  bool contact = false;
  bool eraser = false;
  bool barrel = false;
  std::optional<std::uint16_t> index;  // last pen datagram sent before this state

  bool operator==(const PenState&) const = default;
};

// A lone sample reads without clamping; a PenState normalizes its sample.
void to_json(nlohmann::json& j, const PenSample& s);
void from_json(const nlohmann::json& j, PenSample& s);
void to_json(nlohmann::json& j, const PenState& s);
void from_json(const nlohmann::json& j, PenState& s);

}  // namespace zuzoze
