#pragma once
// The client's sound devices: playback of the host's sound into the default
// output and recording of the default input (the microphone), both 32-bit float
// at 48 kHz. PulseAudio (or a server that speaks its protocol) on Linux.
#include <functional>
#include <memory>
#include <span>

#include "platform/Sound.h"

namespace platform {

// Plays `channels` channels into the default output. The pull callback runs on
// the server's real-time thread and fills every frame of every channel buffer
// (one buffer per channel, `frames` floats each).
class SoundOutputStream {
 public:
  using Pull = std::function<void(std::span<const std::span<float>> channels, int frames)>;
  virtual ~SoundOutputStream() = default;
  // No pull runs after it returns. Safe to call twice.
  virtual void stop() = 0;
  // Throws SoundFailure with the server's description when playback cannot start.
  static std::unique_ptr<SoundOutputStream> start(int channels, Pull pull);
};

// Records the default input as one channel; blocks of about 20 ms (960 frames)
// arrive on the stream's own thread.
class SoundInputStream {
 public:
  using OnSamples = std::function<void(std::span<const float> samples)>;
  virtual ~SoundInputStream() = default;
  virtual void stop() = 0;
  // Throws SoundFailure("no microphone") without a default input, and with the
  // server's description when recording cannot start.
  static std::unique_ptr<SoundInputStream> start(OnSamples onSamples);
};

}  // namespace platform
