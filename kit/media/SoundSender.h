#pragma once
// Turns sampled sound into ready-to-send sound packets: frames of 20 ms,
// silent frames skipped, each packet numbered. Used from one serial queue.
#include "kit/media/OpusCodec.h"
#include "kit/media/SoundPacket.h"

namespace zuzoze {

class SoundSender {
 public:
  // Throws SoundError when the encoder cannot be made.
  SoundSender(SoundPacket::Source source, int channels, int bitrate);

  int bitrate() const { return encoder_.bitrate(); }
  void setBitrate(int bitrate) { encoder_.setBitrate(bitrate); }

  // Any number of interleaved samples; returns the encoded packets, possibly none.
  std::vector<Bytes> push(const Samples& samples);

  std::uint16_t sequence() const { return sequence_; }

 private:
  SoundPacket::Source source_;
  int channels_;
  SoundFramer framer_;
  OpusEncoder encoder_;
  std::uint16_t sequence_ = 0;
};

}  // namespace zuzoze
