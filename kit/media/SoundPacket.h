#pragma once
// Sound on the datagram channel: 20 ms Opus packets at 48 kHz, from the
// host's computer sound (0x11) or the client's microphone (0x05).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/protocol/Bytes.h"

namespace zuzoze {

struct SoundFormat {
  static constexpr int sampleRate = 48'000;
  static constexpr int frameSamples = 960;  // per channel: 20 ms
  static constexpr int maxPacket = 1'000;
  static constexpr int soundBitrate = 96'000;
  static constexpr int saverSoundBitrate = 32'000;
  static constexpr int micBitrate = 32'000;
};

using Samples = std::vector<std::int16_t>;  // interleaved when stereo

struct SoundPacket {
  enum class Source : std::uint8_t { computer = 0x11, microphone = 0x05 };

  Source source = Source::computer;
  std::uint16_t sequence = 0;
  std::uint8_t channels = 0;
  Bytes packet;

  bool operator==(const SoundPacket&) const = default;

  Bytes encoded() const;
  // Nothing unless the source byte is known, channels are 1 or 2 and the
  // Opus part holds 1 to 1,000 bytes.
  static std::optional<SoundPacket> decode(ByteView bytes);
};

// The error of the sound types; `what()` is the description.
class SoundError : public std::runtime_error {
 public:
  explicit SoundError(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

// Every sample within -2...2 (true for none).
bool isSilent(const Samples& samples);
// -1...1 to 16 bits: times 32,767, rounded half away from zero, clamped.
std::int16_t int16Samples(float sample);

// Cuts a running sample stream into whole 20 ms frames.
class SoundFramer {
 public:
  explicit SoundFramer(int channels) : channels_(channels) {}
  std::vector<Samples> push(const Samples& samples);
  void clear() { pending_.clear(); }
  std::size_t pendingCount() const { return pending_.size(); }

 private:
  int channels_;
  Samples pending_;
};

}  // namespace zuzoze
