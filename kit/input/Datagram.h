#pragma once
// Input datagrams: pointer, scroll, zoom, wheel, motion, gamepad and pen input
// from the client, and the host's pointer position back, each a 3-byte header
// (type, 16-bit sequence) and a fixed payload. Decoding never fails loudly:
// short, unknown or invalid packets give nothing.
#include <cstdint>
#include <optional>
#include <variant>

#include "kit/input/GamepadState.h"
#include "kit/protocol/Bytes.h"
#include "kit/protocol/GestureEvent.h"
#include "kit/protocol/PenState.h"

namespace zuzoze {

enum class ScrollPhase : std::uint8_t { none = 0, began = 1, changed = 2, ended = 3, cancelled = 4, mayBegin = 5 };
enum class MomentumPhase : std::uint8_t { none = 0, began = 1, changed = 2, ended = 3 };

std::optional<ScrollPhase> scrollPhaseFromRaw(std::int64_t raw);
std::optional<MomentumPhase> momentumPhaseFromRaw(std::int64_t raw);

// A point on the streamed picture: 0 at the left/top edge, 65535 at the right/bottom.
struct NormalizedPoint {
  std::uint16_t x = 0;
  std::uint16_t y = 0;

  // Each fraction clamped to 0...1, times 65535, rounded half away from zero; NaN gives 0.
  static NormalizedPoint fromFractions(double fractionX, double fractionY);
  double fractionX() const { return x / 65535.0; }
  double fractionY() const { return y / 65535.0; }
  // Strictly inside: no coordinate on an edge.
  bool isInside() const { return x >= 1 && x <= 65534 && y >= 1 && y <= 65534; }

  bool operator==(const NormalizedPoint&) const = default;
};

namespace datagram {
struct PointerRelative {
  float dx = 0, dy = 0;
  bool operator==(const PointerRelative&) const = default;
};
struct PointerAbsolute {
  NormalizedPoint point;
  bool operator==(const PointerAbsolute&) const = default;
};
struct Scroll {
  float dx = 0, dy = 0;
  ScrollPhase phase = ScrollPhase::none;
  MomentumPhase momentum = MomentumPhase::none;
  bool operator==(const Scroll&) const = default;
};
struct Zoom {
  float magnification = 0;
  GesturePhase phase = GesturePhase::began;
  bool operator==(const Zoom&) const = default;
};
struct Wheel {
  std::int16_t dx = 0, dy = 0;  // 120 per line
  bool operator==(const Wheel&) const = default;
};
struct MouseMotion {
  std::int16_t dx = 0, dy = 0;
  bool operator==(const MouseMotion&) const = default;
};
struct Gamepad {
  std::uint8_t id = 0;  // pad 0 to 3
  GamepadState state;
  bool operator==(const Gamepad&) const = default;
};
struct Pen {
  PenSample sample;
  bool operator==(const Pen&) const = default;
};
struct CursorPosition {
  NormalizedPoint point;
  bool visible = false;
  std::uint32_t shapeID = 0;
  bool inPicture = false;
  bool operator==(const CursorPosition&) const = default;
};
}  // namespace datagram

// The payload of a datagram, one alternative per wire type.
using DatagramMessage = std::variant<datagram::PointerRelative, datagram::PointerAbsolute, datagram::Scroll,
                                     datagram::Zoom, datagram::Wheel, datagram::MouseMotion, datagram::Gamepad,
                                     datagram::Pen, datagram::CursorPosition>;

std::uint8_t typeByte(const DatagramMessage& message);

struct Datagram {
  std::uint16_t sequence = 0;
  DatagramMessage message;

  static constexpr std::size_t maxSize = 16;

  Bytes encoded() const;
  static std::optional<Datagram> decode(ByteView bytes);

  // Serial-number comparison: (sequence - other) mod 65536 in 1...32767.
  bool isNewer(std::uint16_t other) const { return isNewer(sequence, other); }
  static bool isNewer(std::uint16_t sequence, std::uint16_t other) {
    const auto d = static_cast<std::uint16_t>(sequence - other);
    return d >= 1 && d <= 32767;
  }

  bool operator==(const Datagram&) const = default;
};

// Stamps datagrams with sequences from 0, wrapping at 65535.
struct DatagramSequencer {
  std::uint16_t next = 0;
  Datagram make(DatagramMessage message) { return {next++, std::move(message)}; }
};

}  // namespace zuzoze
