#include "kit/input/PenDatagram.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kit/protocol/ByteReader.h"
#include "kit/protocol/ByteWriter.h"

namespace zuzoze {

namespace {
std::uint16_t fraction16(double f) {
  if (std::isnan(f) || f <= 0) return 0;
  return static_cast<std::uint16_t>(std::round(std::min(f, 1.0) * 65535.0));
}
std::int8_t tilt(float t) {
  if (std::isnan(t)) return 0;
  if (t <= -90) return -90;
  return static_cast<std::int8_t>(std::round(std::min(t, 90.0f)));
}
std::int8_t clampTilt(std::int8_t t) { return std::clamp<std::int8_t>(t, -90, 90); }
}  // namespace

void writePen(ByteWriter& out, const PenSample& s) {
  out.u16(s.x);
  out.u16(s.y);
  out.u16(s.pressure);
  out.u8(static_cast<std::uint8_t>(s.tiltX));
  out.u8(static_cast<std::uint8_t>(s.tiltY));
  out.u16(s.twist);
}

std::optional<PenSample> readPen(ByteReader& in) {
  if (in.remaining() < 10) return std::nullopt;
  PenSample s;
  s.x = *in.u16();
  s.y = *in.u16();
  s.pressure = *in.u16();
  s.tiltX = clampTilt(static_cast<std::int8_t>(*in.u8()));
  s.tiltY = clampTilt(static_cast<std::int8_t>(*in.u8()));
  s.twist = static_cast<std::uint16_t>(*in.u16() % 360);
  return s;
}

PenSample penSampleFromFractions(double fractionX, double fractionY, float pressure, float tiltX, float tiltY,
                                 float twist) {
  PenSample s;
  s.x = fraction16(fractionX);
  s.y = fraction16(fractionY);
  s.pressure = fraction16(static_cast<double>(pressure));
  s.tiltX = tilt(tiltX);
  s.tiltY = tilt(tiltY);
  double t = std::fmod(static_cast<double>(twist), 360.0);
  if (std::isnan(t)) t = 0;
  if (t < 0) t += 360;
  s.twist = static_cast<std::uint16_t>(static_cast<int>(std::round(t)) % 360);
  return s;
}

PenTilt penTilt(double altitude, double azimuth) {
  const double toDegrees = 180.0 / std::numbers::pi;
  return {static_cast<float>(std::atan2(std::cos(altitude) * std::cos(azimuth), std::sin(altitude)) * toDegrees),
          static_cast<float>(std::atan2(std::cos(altitude) * std::sin(azimuth), std::sin(altitude)) * toDegrees)};
}

Bytes PenDatagram::encoded() const {
  ByteWriter w(15 + 10 * static_cast<std::ptrdiff_t>(earlier.size()));
  w.u8(0x09);
  w.u16(sequence);
  writePen(w, sample);
  if (index) {
    w.u16(*index);
    for (const PenSample& e : earlier) writePen(w, e);
  }
  return w.take();
}

std::optional<PenDatagram> PenDatagram::decode(ByteView bytes) {
  ByteReader r(bytes);
  if (r.u8() != std::optional<std::uint8_t>(0x09)) return std::nullopt;
  auto sequence = r.u16();
  if (!sequence) return std::nullopt;
  auto sample = readPen(r);
  if (!sample) return std::nullopt;
  PenDatagram d{*sequence, *sample, std::nullopt, {}};
  if (r.remaining() < 2) return d;
  d.index = r.u16();
  while (auto e = readPen(r)) d.earlier.push_back(*e);
  return d;
}

PenDatagram PenSender::sample(std::uint16_t sequence, const PenSample& s) {
  const std::uint16_t index = last_ ? static_cast<std::uint16_t>(*last_ + 1) : 0;
  last_ = index;
  PenDatagram d{sequence, s, index, history_};
  history_.insert(history_.begin(), s);
  if (history_.size() > static_cast<std::size_t>(penEarlierSamples)) history_.resize(penEarlierSamples);
  return d;
}

std::uint16_t PenSender::state() {
  history_.clear();
  return last_.value_or(65535);
}

std::vector<PenSample> PenReceiver::datagram(const PenDatagram& d) {
  if (!d.index) return {d.sample};
  if (!last_) {
    last_ = d.index;
    return {d.sample};
  }
  const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(*d.index - *last_));
  if (diff <= 0) return {};
  last_ = d.index;
  const std::size_t lost = std::min<std::size_t>(static_cast<std::size_t>(diff - 1), d.earlier.size());
  std::vector<PenSample> out(d.earlier.rend() - static_cast<std::ptrdiff_t>(lost), d.earlier.rend());
  out.push_back(d.sample);
  return out;
}

PenAction PenTracker::state(const PenSample& s, bool inRange, bool contact) {
  return {PenAction::State{PenState{s, inRange, contact, false, false, std::nullopt}}};
}

std::vector<PenAction> PenTracker::touch(const PenSample& s) {
  std::vector<PenAction> out;
  if (!contact_) {
    contact_ = true;
    out.push_back(state(s, true, true));
  } else if (last_ == s) {
    return out;
  } else {
    out.push_back({PenAction::Move{s}});
  }
  last_ = s;
  return out;
}

std::vector<PenAction> PenTracker::lift(const PenSample& s) {
  if (!contact_) return {};
  contact_ = false;
  last_ = s;
  std::vector<PenAction> out{state(s, true, false)};
  if (!hovering_) {
    auto more = leave();
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

std::vector<PenAction> PenTracker::hover(const PenSample& s) {
  hovering_ = true;
  if (contact_) return {};
  std::vector<PenAction> out;
  if (!last_) {
    out.push_back(state(s, true, false));
  } else if (*last_ == s) {
    return out;
  } else {
    out.push_back({PenAction::Move{s}});
  }
  last_ = s;
  return out;
}

std::vector<PenAction> PenTracker::hoverEnded() {
  hovering_ = false;
  if (contact_ || !last_) return {};
  return leave();
}

std::vector<PenAction> PenTracker::leave() {
  if (!last_) return {};
  std::vector<PenAction> out{state(*last_, false, false)};
  contact_ = false;
  hovering_ = false;
  last_.reset();
  return out;
}

}  // namespace zuzoze
