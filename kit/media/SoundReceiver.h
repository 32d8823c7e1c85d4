#pragma once
// Takes sound packets from the network side and feeds an audio output's
// render thread with floating-point samples, one buffer per output channel.
// Every operation takes the one lock, so push, pull, counts and reset may come
// from different threads.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "kit/media/SoundPacket.h"
#include "kit/media/SoundPlayout.h"

namespace zuzoze {

class SoundReceiver {
 public:
  struct Counts {
    std::int64_t received = 0;
    std::int64_t concealed = 0;
    std::int64_t dropped = 0;
    std::int64_t bufferedMs = 0;
    std::int64_t gapMs = 0;
    bool operator==(const Counts&) const = default;
  };

  explicit SoundReceiver(int outputChannels);

  // The caller has already checked that the packet's source is the one it plays.
  void push(const SoundPacket& packet);
  // Each output buffer has room for `frames` floats. True when at least one
  // real sample came out.
  bool pull(std::int64_t frames, std::span<const std::span<float>> outputs);
  Counts counts() const;
  void reset();

 private:
  int outputChannels_;
  mutable std::mutex lock_;
  std::optional<SoundPlayout> playout_;
  Samples scratch_;
};

}  // namespace zuzoze
