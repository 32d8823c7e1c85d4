#pragma once
// One game controller's complete state, as gamepad-state datagrams carry it.
#include <cstdint>
#include <optional>

namespace zuzoze {

class ByteReader;
class ByteWriter;

// Button bits of `GamepadState::buttons`; 0x0800 is unused.
namespace GamepadButton {
inline constexpr std::uint16_t up = 0x0001;
inline constexpr std::uint16_t down = 0x0002;
inline constexpr std::uint16_t left = 0x0004;
inline constexpr std::uint16_t right = 0x0008;
inline constexpr std::uint16_t start = 0x0010;
inline constexpr std::uint16_t back = 0x0020;
inline constexpr std::uint16_t leftThumb = 0x0040;
inline constexpr std::uint16_t rightThumb = 0x0080;
inline constexpr std::uint16_t leftShoulder = 0x0100;
inline constexpr std::uint16_t rightShoulder = 0x0200;
inline constexpr std::uint16_t guide = 0x0400;
inline constexpr std::uint16_t a = 0x1000;
inline constexpr std::uint16_t b = 0x2000;
inline constexpr std::uint16_t x = 0x4000;
inline constexpr std::uint16_t y = 0x8000;
}  // namespace GamepadButton

// All fields zero is the rest state. Sticks: -32767 full left/down ... 32767
// full right/up; triggers 0 released ... 255 fully pressed.
struct GamepadState {
  std::uint16_t buttons = 0;
  std::uint8_t leftTrigger = 0;
  std::uint8_t rightTrigger = 0;
  std::int16_t leftX = 0;
  std::int16_t leftY = 0;
  std::int16_t rightX = 0;
  std::int16_t rightY = 0;

  // Bytes on the wire, after the pad number of a gamepad-state datagram.
  static constexpr int wireSize = 12;

  // Stick value, nominally -1...1; clamps, never yields -32768; NaN gives 0.
  static std::int16_t axis(float value);
  // Trigger value, nominally 0...1; clamps; NaN gives 0.
  static std::uint8_t trigger(float value);

  // Writes the 12 wire bytes: buttons, triggers, then the four axes.
  void write(ByteWriter& out) const;
  // Reads the 12 wire bytes; nothing when the input runs short.
  static std::optional<GamepadState> read(ByteReader& in);

  bool operator==(const GamepadState&) const = default;
};

}  // namespace zuzoze

template <>
struct std::hash<zuzoze::GamepadState> {
  std::size_t operator()(const zuzoze::GamepadState& s) const noexcept;
};
