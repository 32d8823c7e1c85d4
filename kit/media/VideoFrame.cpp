#include "kit/media/VideoFrame.h"

#include <stdexcept>

#include "kit/protocol/ByteReader.h"
#include "kit/protocol/ByteWriter.h"

namespace zuzoze {

const char* VideoFrameError::what() const noexcept {
  return kind == Kind::unsupportedVersion ? "video frame: unsupported version" : "video frame: truncated";
}

VideoFrame::VideoFrame(std::uint32_t frameNumber, std::int64_t captureTime, bool isKeyframe, std::uint16_t width,
                       std::uint16_t height, std::vector<Bytes> parameterSets, Bytes accessUnit)
    : frameNumber(frameNumber),
      captureTime(captureTime),
      width(width),
      height(height),
      parameterSets(std::move(parameterSets)),
      accessUnit(std::move(accessUnit)) {
  if (isKeyframe) flags.insert(Flags::keyframe);
  if (!this->parameterSets.empty()) flags.insert(Flags::parameterSets);
}

Bytes VideoFrame::encoded() const {
  const bool withSets = flags.contains(Flags::parameterSets);
  std::size_t setBytes = 0;
  if (withSets) {
    if (parameterSets.size() > maxParameterSets) throw std::length_error("video frame: too many parameter sets");
    for (const auto& s : parameterSets) {
      if (s.size() > maxParameterSetSize) throw std::length_error("video frame: parameter set too long");
      setBytes += s.size();
    }
  }
  ByteWriter w(static_cast<std::ptrdiff_t>(64 + accessUnit.size() + setBytes));
  w.u8(layoutVersion);
  w.u8(flags.rawValue);
  w.u32(frameNumber);
  w.u64(static_cast<std::uint64_t>(captureTime));
  w.u16(width);
  w.u16(height);
  if (withSets) {
    w.u8(static_cast<std::uint8_t>(parameterSets.size()));
    for (const auto& s : parameterSets) {
      w.u16(static_cast<std::uint16_t>(s.size()));
      w.bytes(s);
    }
  }
  w.bytes(accessUnit);
  return w.take();
}

VideoFrame VideoFrame::decode(ByteView bytes) {
  ByteReader r(bytes);
  auto version = r.u8();
  if (!version) throw VideoFrameError::truncated();
  if (*version != layoutVersion) throw VideoFrameError::unsupportedVersion(*version);
  auto flags = r.u8();
  auto number = r.u32();
  auto capture = r.u64();
  auto width = r.u16();
  auto height = r.u16();
  if (!flags || !number || !capture || !width || !height) throw VideoFrameError::truncated();
  VideoFrame f;
  f.flags = Flags(*flags);
  f.frameNumber = *number;
  f.captureTime = static_cast<std::int64_t>(*capture);
  f.width = *width;
  f.height = *height;
  if (f.flags.contains(Flags::parameterSets)) {
    auto count = r.u8();
    if (!count) throw VideoFrameError::truncated();
    f.parameterSets.reserve(*count);
    for (unsigned i = 0; i < *count; ++i) {
      auto length = r.u16();
      if (!length) throw VideoFrameError::truncated();
      auto set = r.bytes(*length);
      if (!set) throw VideoFrameError::truncated();
      f.parameterSets.push_back(std::move(*set));
    }
  }
  f.accessUnit = r.rest();
  return f;
}

}  // namespace zuzoze
