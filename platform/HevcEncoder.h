#pragma once
// Software HEVC encoding of BGRA (or 16-bit RGBA) pictures for interactive streaming:
// one frame thread (wavefront rows in parallel instead, so no picture waits for another), no
// B-frames, no lookahead, an infinite GOP (keyframes only on request), and a QP chosen per
// picture by QpRateControl: the average is the set rate, one second carries at most 1.5x it,
// and a new rate applies at the next picture without a keyframe. Blocks that did not change
// since the picture before are left as they were (a few at a time sharpened while little
// changes), so a small change costs bits in proportion.
// Conversion to the profile's YCbCr format (BT.709, or BT.2020 for HDR, video range) and
// scaling to the stream size are one pass, which may run on another thread than the encoding.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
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
  int threads = 0;                    // worker threads for the encoder's pool; 0: by picture size and cores
  // Slices coded in parallel. More than one is faster (1080p desktop, 8 cores: 1 slice 51 fps,
  // 2: 55, 4: 59), but libx265 then hands each picture out only with the next call, a frame
  // late (and on a still screen not at all): one slice, and wavefront rows in parallel instead.
  int slices = 1;
  // Further encoder switches as name and value, applied last (benchmarks compare them).
  std::vector<std::pair<std::string, std::string>> tuning;
};

struct HevcOutput {
  bool isKeyframe = false;
  std::vector<std::vector<std::uint8_t>> parameterSets;  // VPS, SPS, PPS as raw NAL units (keyframes only)
  std::vector<std::uint8_t> accessUnit;                  // NAL units, each after a 4-byte big-endian length
};

// A picture converted to the encoder's format and size, ready for encode().
class HevcInput {
 public:
  virtual ~HevcInput() = default;
};

class HevcEncoder {
 public:
  virtual ~HevcEncoder() = default;
  // Converts a picture of any size to the encoder's format and size; null when the conversion
  // failed. Safe to call on one thread while another encodes.
  virtual std::shared_ptr<const HevcInput> convert(const PixelBuffer& picture) = 0;
  // Encodes one converted picture taken at `timeMicros` (a monotonic microsecond clock, for
  // the rate control); false when the encoder failed (the status is in lastStatus()).
  // `out` may stay empty while the encoder holds the picture (it never does in this tuning).
  virtual bool encode(const HevcInput& picture, std::int64_t timeMicros, bool forceKeyframe,
                      std::vector<HevcOutput>& out) = 0;
  // convert() and encode() in one.
  bool encode(const PixelBuffer& picture, std::int64_t timeMicros, bool forceKeyframe, std::vector<HevcOutput>& out);
  // Applied from the next picture on.
  virtual void setBitrate(std::int64_t bitsPerSecond) = 0;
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
