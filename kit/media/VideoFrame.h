#pragma once
// One encoded picture on the video channel (layout version 1). Each frame
// travels on a stream of its own, so the format carries no overall length.
#include <cstdint>
#include <exception>
#include <vector>

#include "kit/protocol/Bytes.h"
#include "kit/protocol/OptionSet.h"

namespace zuzoze {

// Thrown by the parser; carries no user-facing text.
struct VideoFrameError : std::exception {
  enum class Kind { unsupportedVersion, truncated };
  Kind kind = Kind::truncated;
  std::uint8_t version = 0;  // the byte read, for unsupportedVersion

  static VideoFrameError unsupportedVersion(std::uint8_t v) { return {Kind::unsupportedVersion, v}; }
  static VideoFrameError truncated() { return {Kind::truncated, 0}; }

  VideoFrameError(Kind k, std::uint8_t v) : kind(k), version(v) {}
  const char* what() const noexcept override;
  bool operator==(const VideoFrameError& o) const { return kind == o.kind && version == o.version; }
};

struct VideoFrame {
  struct Flags : OptionSet<Flags, std::uint8_t> {
    using OptionSet::OptionSet;
    static const Flags keyframe, parameterSets;
  };

  static constexpr std::uint8_t layoutVersion = 1;
  static constexpr std::size_t maxParameterSets = 255;
  static constexpr std::size_t maxParameterSetSize = 65535;

  std::uint32_t frameNumber = 0;  // wraps from 4294967295 to 0
  std::int64_t captureTime = 0;   // host wall clock, microseconds since 1970
  Flags flags;                    // unknown bits kept as read
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<Bytes> parameterSets;  // HEVC VPS/SPS/PPS, no start codes or length prefixes
  Bytes accessUnit;                  // NAL units with 4-byte big-endian lengths

  VideoFrame() = default;
  // `flags` is derived: keyframe when `isKeyframe`, parameterSets when the list is non-empty.
  VideoFrame(std::uint32_t frameNumber, std::int64_t captureTime, bool isKeyframe, std::uint16_t width,
             std::uint16_t height, std::vector<Bytes> parameterSets, Bytes accessUnit);

  bool isKeyframe() const;

  // The binary layout. Throws std::length_error for a record the format cannot
  // express (more than 255 parameter sets, or one longer than 65535 bytes)
  // rather than writing a truncated count or length.
  Bytes encoded() const;
  // The parser; throws VideoFrameError, never reads past the end.
  static VideoFrame decode(ByteView bytes);

  bool operator==(const VideoFrame&) const = default;
};
inline constexpr VideoFrame::Flags VideoFrame::Flags::keyframe = VideoFrame::Flags(std::uint8_t{1});
inline constexpr VideoFrame::Flags VideoFrame::Flags::parameterSets = VideoFrame::Flags(std::uint8_t{2});

inline bool VideoFrame::isKeyframe() const { return flags.contains(Flags::keyframe); }

}  // namespace zuzoze
