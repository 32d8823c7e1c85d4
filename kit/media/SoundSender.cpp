#include "kit/media/SoundSender.h"

namespace zuzoze {

SoundSender::SoundSender(SoundPacket::Source source, int channels, int bitrate)
    : source_(source), channels_(channels), framer_(channels), encoder_(channels, bitrate) {}

std::vector<Bytes> SoundSender::push(const Samples& samples) {
  std::vector<Bytes> out;
  for (const Samples& frame : framer_.push(samples)) {
    if (isSilent(frame)) continue;
    std::optional<Bytes> packet;
    try {
      packet = encoder_.encode(frame);
    } catch (const SoundError&) {
      continue;
    }
    if (!packet || packet->size() > static_cast<std::size_t>(SoundFormat::maxPacket)) continue;
    out.push_back(
        SoundPacket{source_, sequence_, static_cast<std::uint8_t>(channels_), std::move(*packet)}.encoded());
    ++sequence_;
  }
  return out;
}

}  // namespace zuzoze
