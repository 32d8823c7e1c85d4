#include "kit/input/Datagram.h"

#include <cmath>

#include "kit/input/PenDatagram.h"
#include "kit/protocol/ByteReader.h"
#include "kit/protocol/ByteWriter.h"

namespace zuzoze {

std::optional<ScrollPhase> scrollPhaseFromRaw(std::int64_t raw) {
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<ScrollPhase>(raw);
}

std::optional<MomentumPhase> momentumPhaseFromRaw(std::int64_t raw) {
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<MomentumPhase>(raw);
}

NormalizedPoint NormalizedPoint::fromFractions(double fractionX, double fractionY) {
  auto convert = [](double f) -> std::uint16_t {
    if (std::isnan(f) || f <= 0) return 0;
    return static_cast<std::uint16_t>(std::round(std::min(f, 1.0) * 65535.0));
  };
  return {convert(fractionX), convert(fractionY)};
}

namespace {
constexpr std::uint8_t kTypes[] = {0x01, 0x02, 0x03, 0x04, 0x06, 0x07, 0x08, 0x09, 0x10};

void writePoint(ByteWriter& w, const NormalizedPoint& p) {
  w.u16(p.x);
  w.u16(p.y);
}
std::optional<NormalizedPoint> readPoint(ByteReader& r) {
  auto x = r.u16();
  auto y = r.u16();
  if (!x || !y) return std::nullopt;
  return NormalizedPoint{*x, *y};
}
template <class T, class Read>
std::optional<std::pair<T, T>> pair(Read read) {
  auto a = read();
  auto b = read();
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}
}  // namespace

std::uint8_t typeByte(const DatagramMessage& message) { return kTypes[message.index()]; }

Bytes Datagram::encoded() const {
  ByteWriter w(static_cast<std::ptrdiff_t>(maxSize));
  w.u8(typeByte(message));
  w.u16(sequence);
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, datagram::PointerRelative>) {
          w.f32(m.dx);
          w.f32(m.dy);
        } else if constexpr (std::is_same_v<T, datagram::PointerAbsolute>) {
          writePoint(w, m.point);
        } else if constexpr (std::is_same_v<T, datagram::Scroll>) {
          w.f32(m.dx);
          w.f32(m.dy);
          w.u8(static_cast<std::uint8_t>(m.phase));
          w.u8(static_cast<std::uint8_t>(m.momentum));
        } else if constexpr (std::is_same_v<T, datagram::Zoom>) {
          w.f32(m.magnification);
          w.u8(rawValue(m.phase));
        } else if constexpr (std::is_same_v<T, datagram::Wheel> || std::is_same_v<T, datagram::MouseMotion>) {
          w.i16(m.dx);
          w.i16(m.dy);
        } else if constexpr (std::is_same_v<T, datagram::Gamepad>) {
          w.u8(m.id);
          m.state.write(w);
        } else if constexpr (std::is_same_v<T, datagram::Pen>) {
          writePen(w, m.sample);
        } else {
          writePoint(w, m.point);
          w.u8(static_cast<std::uint8_t>((m.visible ? 1 : 0) | (m.inPicture ? 2 : 0)));
          w.u32(m.shapeID);
        }
      },
      message);
  return w.take();
}

std::optional<Datagram> Datagram::decode(ByteView bytes) {
  ByteReader r(bytes);
  const auto type = r.u8();
  const auto sequence = r.u16();
  if (!type || !sequence) return std::nullopt;
  auto make = [&](DatagramMessage m) { return std::optional<Datagram>(Datagram{*sequence, std::move(m)}); };
  switch (*type) {
    case 0x01: {
      auto d = pair<float>([&] { return r.f32(); });
      if (!d) return std::nullopt;
      return make(datagram::PointerRelative{d->first, d->second});
    }
    case 0x02: {
      auto p = readPoint(r);
      if (!p) return std::nullopt;
      return make(datagram::PointerAbsolute{*p});
    }
    case 0x03: {
      auto d = pair<float>([&] { return r.f32(); });
      auto phase = r.u8();
      auto momentum = r.u8();
      if (!d || !phase || !momentum) return std::nullopt;
      auto p = scrollPhaseFromRaw(*phase);
      auto m = momentumPhaseFromRaw(*momentum);
      if (!p || !m) return std::nullopt;
      return make(datagram::Scroll{d->first, d->second, *p, *m});
    }
    case 0x04: {
      auto magnification = r.f32();
      auto phase = r.u8();
      if (!magnification || !phase) return std::nullopt;
      auto p = gesturePhaseFromRaw(*phase);
      if (!p) return std::nullopt;
      return make(datagram::Zoom{*magnification, *p});
    }
    case 0x06:
    case 0x07: {
      auto d = pair<std::int16_t>([&] { return r.i16(); });
      if (!d) return std::nullopt;
      if (*type == 0x06) return make(datagram::Wheel{d->first, d->second});
      return make(datagram::MouseMotion{d->first, d->second});
    }
    case 0x08: {
      auto id = r.u8();
      if (!id || *id > 3) return std::nullopt;
      auto state = GamepadState::read(r);
      if (!state) return std::nullopt;
      return make(datagram::Gamepad{*id, *state});
    }
    case 0x09: {
      auto sample = readPen(r);
      if (!sample) return std::nullopt;
      return make(datagram::Pen{*sample});
    }
    case 0x10: {
      auto p = readPoint(r);
      auto flags = r.u8();
      auto shape = r.u32();
      if (!p || !flags || !shape) return std::nullopt;
      return make(datagram::CursorPosition{*p, (*flags & 1) != 0, *shape, (*flags & 2) != 0});
    }
    default:
      return std::nullopt;
  }
}

}  // namespace zuzoze
