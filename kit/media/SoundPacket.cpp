#include "kit/media/SoundPacket.h"

#include <cmath>

#include "kit/protocol/ByteReader.h"
#include "kit/protocol/ByteWriter.h"

namespace zuzoze {

Bytes SoundPacket::encoded() const {
  ByteWriter w(static_cast<std::ptrdiff_t>(packet.size()) + 4);
  w.u8(static_cast<std::uint8_t>(source));
  w.u16(sequence);
  w.u8(channels);
  w.bytes(packet);
  return std::move(w).data();
}

std::optional<SoundPacket> SoundPacket::decode(ByteView bytes) {
  ByteReader r(bytes);
  auto source = r.u8();
  if (!source || (*source != 0x11 && *source != 0x05)) return std::nullopt;
  auto sequence = r.u16();
  auto channels = r.u8();
  if (!sequence || !channels || (*channels != 1 && *channels != 2)) return std::nullopt;
  if (r.remaining() < 1 || r.remaining() > SoundFormat::maxPacket) return std::nullopt;
  return SoundPacket{static_cast<Source>(*source), *sequence, *channels, r.rest()};
}

bool isSilent(const Samples& samples) {
  for (std::int16_t s : samples) {
    if (s < -2 || s > 2) return false;
  }
  return true;
}

std::int16_t int16Samples(float sample) {
  const double v = std::round(static_cast<double>(sample) * 32767.0);
  if (std::isnan(v)) return 0;
  if (v >= 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return static_cast<std::int16_t>(v);
}

std::vector<Samples> SoundFramer::push(const Samples& samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  const std::size_t n = static_cast<std::size_t>(SoundFormat::frameSamples * channels_);
  std::vector<Samples> frames;
  std::size_t at = 0;
  while (n > 0 && pending_.size() - at >= n) {
    frames.emplace_back(pending_.begin() + static_cast<std::ptrdiff_t>(at),
                        pending_.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return frames;
}

}  // namespace zuzoze
