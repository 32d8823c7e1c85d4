#pragma once
// What the client reads from an HEVC stream's sequence parameter set, and
// whether this build can decode 4:4:4 at all (it decides the "chroma444" offer).
#include <cstdint>
#include <optional>
#include <vector>

#include "kit/protocol/Bytes.h"

namespace zuzoze {

class VideoDecoderFactory;

struct HEVCFormat {
  std::int64_t chromaFormat = 0;  // chroma_format_idc: 0 mono, 1 4:2:0, 2 4:2:2, 3 4:4:4
  std::int64_t bitDepth = 0;      // luma bit depth
  std::int64_t profile = 0;       // general_profile_idc

  bool isFullChroma() const { return chromaFormat == 3; }
  bool operator==(const HEVCFormat&) const = default;

  // One SPS NAL unit with its 2-byte header, emulation prevention still in.
  static std::optional<HEVCFormat> fromSPS(ByteView sps);
  // The first element that parses as an SPS; the others are skipped.
  static std::optional<HEVCFormat> fromParameterSets(const std::vector<Bytes>& parameterSets);

  // A built-in 4:4:4 8-bit range-extensions triple (VPS, SPS, PPS), 640x368.
  static const std::vector<Bytes>& fullChromaSample();

  // Asked once per process: can `factory` describe the sample and make a
  // 4:4:4 decoder for it. Later calls return the first answer whatever
  // factory they pass.
  static bool decodesFullChroma(VideoDecoderFactory& factory);
};

// Removes the 0x03 bytes that follow two zero bytes (H.265 emulation prevention).
Bytes removeEmulationPrevention(ByteView nal);

}  // namespace zuzoze
