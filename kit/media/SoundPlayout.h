#pragma once
// The jitter buffer between sound packets arriving from the network and an
// audio output pulling samples at its own pace: a cushion of 3 frames before
// playing, silence for a loss of up to 3 packets, at most 10 frames buffered.
// A plain value; SoundReceiver guards it with its lock.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "kit/media/SoundPacket.h"

namespace zuzoze {

class SoundPlayout {
 public:
  // Turns one packet into one frame; given nothing, the frame for a lost packet.
  using Decode = std::function<std::optional<Samples>(const std::optional<Bytes>&)>;

  static constexpr int primeFrames = 3;
  static constexpr int maxFrames = 10;
  static constexpr std::uint16_t maxConcealed = 3;

  SoundPlayout(int channels, Decode decode);

  void push(std::uint16_t sequence, const Bytes& packet);
  // Writes real samples at the front of `out` and zeros after them; returns
  // how many were real.
  std::int64_t pull(std::span<std::int16_t> out);
  Samples pull(std::int64_t count);

  int channels() const { return channels_; }
  std::int64_t buffered() const { return static_cast<std::int64_t>(ready_.size()) - readIndex_; }
  std::int64_t bufferedMs() const { return buffered() / channels_ * 1000 / SoundFormat::sampleRate; }
  bool priming() const { return priming_; }
  std::optional<std::uint16_t> expected() const { return expected_; }
  std::int64_t received() const { return received_; }
  std::int64_t concealed() const { return concealed_; }
  std::int64_t dropped() const { return dropped_; }
  // Silence played inside the stream: from running dry until sound came back (a stream's end, with
  // nothing after it, is not a gap).
  std::int64_t gapMs() const { return gapSamples_ / channels_ * 1000 / SoundFormat::sampleRate; }

 private:
  std::int64_t frameSize() const { return static_cast<std::int64_t>(SoundFormat::frameSamples) * channels_; }
  void append(const Samples& frame);

  int channels_;
  Decode decode_;
  Samples ready_;
  std::int64_t readIndex_ = 0;
  std::optional<std::uint16_t> expected_;
  bool priming_ = true;
  std::int64_t received_ = 0;
  std::int64_t concealed_ = 0;
  std::int64_t dropped_ = 0;
  bool played_ = false;
  std::int64_t drySamples_ = 0;  // silence since running dry, a gap once sound comes back
  std::int64_t gapSamples_ = 0;
};

}  // namespace zuzoze
