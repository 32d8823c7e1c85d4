#pragma once
// Software HEVC encoding of BGRA (or 16-bit RGBA) pictures for interactive streaming:
// one frame thread, no B-frames, no lookahead, an infinite GOP (keyframes only on request),
// average bitrate with a one-second VBV of 1.5x the rate. Colour conversion to the profile's
// YCbCr format (BT.709, or BT.2020 for HDR, video range) happens inside.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/PixelBuffer.h"

namespace platform {

struct HevcConfig {
  int width = 0;
  int height = 0;
  int fps = 60;
  std::int64_t bitrate = 10'000'000;  // bits per second
  bool hdr = false;                   // Main 10 (4:2:0) or Main 4:4:4 10, BT.2020 primaries and matrix, PQ
  bool fullChroma = false;            // 4:4:4
  int threads = 0;                    // worker threads for the encoder's pool; 0: one per core
};

struct HevcOutput {
  bool isKeyframe = false;
  std::vector<std::vector<std::uint8_t>> parameterSets;  // VPS, SPS, PPS as raw NAL units (keyframes only)
  std::vector<std::uint8_t> accessUnit;                  // NAL units, each after a 4-byte big-endian length
};

class HevcEncoder {
 public:
  virtual ~HevcEncoder() = default;
  // Encodes one picture; false when the encoder failed (the status is in lastStatus()).
  // `out` may stay empty while the encoder holds the picture (it never does in this tuning).
  virtual bool encode(const PixelBuffer& picture, bool forceKeyframe, std::vector<HevcOutput>& out) = 0;
  virtual bool setBitrate(std::int64_t bitsPerSecond) = 0;
  virtual int lastStatus() const = 0;
  // Effective settings for the log (frame threads, profile, rate control).
  virtual std::string describe() const = 0;
  virtual int frameThreads() const = 0;

  // Null with a message in `error` when the encoder cannot be made.
  static std::unique_ptr<HevcEncoder> make(const HevcConfig& config, std::string& error);
  // Whether 4:4:4 profiles (8 and 10 bit) are available in this encoder build.
  static bool supportsFullChroma();
};

}  // namespace platform
