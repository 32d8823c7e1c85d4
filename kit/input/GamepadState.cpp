#include "kit/input/GamepadState.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "kit/protocol/ByteReader.h"
#include "kit/protocol/ByteWriter.h"

namespace zuzoze {

std::int16_t GamepadState::axis(float value) {
  if (std::isnan(value)) return 0;
  if (value <= -1.0f) return -32767;
  // std::round rounds halves away from zero.
  return static_cast<std::int16_t>(std::round(static_cast<double>(std::min(value, 1.0f)) * 32767.0));
}

std::uint8_t GamepadState::trigger(float value) {
  if (std::isnan(value) || value <= 0.0f) return 0;
  return static_cast<std::uint8_t>(std::round(static_cast<double>(std::min(value, 1.0f)) * 255.0));
}

void GamepadState::write(ByteWriter& out) const {
  out.u16(buttons);
  out.u8(leftTrigger);
  out.u8(rightTrigger);
  out.i16(leftX);
  out.i16(leftY);
  out.i16(rightX);
  out.i16(rightY);
}

std::optional<GamepadState> GamepadState::read(ByteReader& in) {
  auto buttons = in.u16();
  auto lt = in.u8();
  auto rt = in.u8();
  auto lx = in.i16();
  auto ly = in.i16();
  auto rx = in.i16();
  auto ry = in.i16();
  if (!ry) return std::nullopt;  // a short read leaves every later read absent
  return GamepadState{*buttons, *lt, *rt, *lx, *ly, *rx, *ry};
}

}  // namespace zuzoze

std::size_t std::hash<zuzoze::GamepadState>::operator()(const zuzoze::GamepadState& s) const noexcept {
  std::uint64_t packed = s.buttons;
  packed = (packed << 8) | s.leftTrigger;
  packed = (packed << 8) | s.rightTrigger;
  std::uint64_t axes = static_cast<std::uint16_t>(s.leftX);
  axes = (axes << 16) | static_cast<std::uint16_t>(s.leftY);
  axes = (axes << 16) | static_cast<std::uint16_t>(s.rightX);
  axes = (axes << 16) | static_cast<std::uint16_t>(s.rightY);
  return std::hash<std::uint64_t>{}(packed * 0x9E3779B97F4A7C15ULL ^ axes);
}
