#pragma once
// Opus encoder and decoder for 20 ms frames of 16-bit interleaved samples at
// 48 kHz, over libopus. Each is used from one thread (or under its owner's lock)
// and carries codec state from frame to frame.
#include <memory>
#include <optional>

#include "kit/media/SoundPacket.h"

namespace zuzoze {

class OpusEncoder {
 public:
  // Throws SoundError for a channel count other than 1 or 2, or when libopus
  // cannot make an encoder.
  OpusEncoder(int channels, int bitrate);

  int channels() const { return channels_; }
  int bitrate() const;
  // Clamped to 6,000 ... 256,000.
  void setBitrate(int bitrate);
  // One frame of exactly 960 x channels samples; throws SoundError for another
  // size or a codec error. Absent when the codec produced nothing.
  std::optional<Bytes> encode(const Samples& frame);

 private:
  int channels_;
  // The libopus encoder, kept opaque so its C names stay out of this header.
  std::unique_ptr<void, void (*)(void*)> encoder_{nullptr, nullptr};
  Bytes buffer_;
};

class OpusDecoder {
 public:
  explicit OpusDecoder(int channels);

  int channels() const { return channels_; }
  // Absent packet (lost): one frame of silence, not the codec's concealment.
  // An empty, oversized or undecodable packet: absent.
  std::optional<Samples> decode(const std::optional<Bytes>& packet);

 private:
  int channels_;
  std::unique_ptr<void, void (*)(void*)> decoder_{nullptr, nullptr};
};

}  // namespace zuzoze
