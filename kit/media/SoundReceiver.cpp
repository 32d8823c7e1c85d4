#include "kit/media/SoundReceiver.h"

#include <algorithm>
#include <memory>

#include "kit/media/OpusCodec.h"

namespace zuzoze {

SoundReceiver::SoundReceiver(int outputChannels) : outputChannels_(outputChannels), scratch_(4096, 0) {}

void SoundReceiver::push(const SoundPacket& packet) {
  std::lock_guard guard(lock_);
  if (!playout_ || playout_->channels() != packet.channels) {
    std::shared_ptr<OpusDecoder> decoder;
    try {
      decoder = std::make_shared<OpusDecoder>(packet.channels);
    } catch (const SoundError&) {
      return;
    }
    playout_.emplace(packet.channels,
                     [decoder](const std::optional<Bytes>& p) { return decoder->decode(p); });
  }
  playout_->push(packet.sequence, packet.packet);
}

bool SoundReceiver::pull(std::int64_t frames, std::span<const std::span<float>> outputs) {
  std::lock_guard guard(lock_);
  if (frames <= 0) return false;
  const std::int64_t c = playout_ ? playout_->channels() : std::max(outputChannels_, 1);
  const std::int64_t n = frames * c;
  if (static_cast<std::int64_t>(scratch_.size()) < n) scratch_.assign(static_cast<std::size_t>(n), 0);
  std::span<std::int16_t> window(scratch_.data(), static_cast<std::size_t>(n));
  bool real = false;
  if (playout_) {
    real = playout_->pull(window) > 0;
  } else {
    std::fill(window.begin(), window.end(), std::int16_t{0});
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::int64_t channel = std::min<std::int64_t>(static_cast<std::int64_t>(i), c - 1);
    const std::span<float> out = outputs[i];
    const std::int64_t count = std::min<std::int64_t>(frames, static_cast<std::int64_t>(out.size()));
    for (std::int64_t j = 0; j < count; ++j)
      out[static_cast<std::size_t>(j)] = static_cast<float>(window[static_cast<std::size_t>(j * c + channel)]) / 32768.0f;
  }
  return real;
}

SoundReceiver::Counts SoundReceiver::counts() const {
  std::lock_guard guard(lock_);
  if (!playout_) return {};
  return {playout_->received(), playout_->concealed(), playout_->dropped(), playout_->bufferedMs(), playout_->gapMs()};
}

void SoundReceiver::reset() {
  std::lock_guard guard(lock_);
  playout_.reset();
}

}  // namespace zuzoze
