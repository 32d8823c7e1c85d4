#pragma once
// The decoding seam of the client's video pipeline. The kit holds only these
// interfaces; the platform layer implements them over a real codec library
// (platform/VideoDecoder.h), and the client view implements PictureSink.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/Bytes.h"

namespace zuzoze {

// Layout of decoded pictures the pipeline asks for: planar Y, Cb, Cr.
// The 10-bit layouts hold one sample per 16-bit little-endian word.
enum class PictureFormat { yuv420p, yuv444p, yuv420p10, yuv444p10 };

const char* pictureFormatName(PictureFormat format);

// What the codec library made of a stream's parameter sets. Two descriptions
// are equal when they came from the same parameter sets.
struct VideoFormatDescription {
  std::vector<Bytes> parameterSets;
  int width = 0;
  int height = 0;
  int chromaFormat = 0;  // as HEVCFormat::chromaFormat
  int bitDepth = 8;
  // Transfer characteristics of the stream's VUI (ITU-T H.273): 16 is
  // SMPTE ST 2084 (PQ), 18 is ARIB STD-B67 (HLG); 2 when unspecified.
  int transferCharacteristics = 2;

  bool isHDR() const { return transferCharacteristics == 16 || transferCharacteristics == 18; }
  bool operator==(const VideoFormatDescription& o) const { return parameterSets == o.parameterSets; }
};

// One decoded picture. Plane pointers stay valid as long as the picture lives
// (it holds the codec's buffer); pictures are immutable and shared freely.
struct DecodedPicture {
  int width = 0;
  int height = 0;
  PictureFormat format = PictureFormat::yuv420p;
  std::array<const std::uint8_t*, 3> planes{};
  std::array<int, 3> strides{};  // bytes per row
  std::shared_ptr<const void> owner;

  int chromaWidth() const;
  int chromaHeight() const;
  int bytesPerSample() const;
  // Sample of plane p (0 Y, 1 Cb, 2 Cr) at column x, row y in that plane.
  int sample(int p, int x, int y) const;
};

enum class DecodeStatus {
  ok,              // decoded; the picture may still be absent
  failed,          // this access unit could not be decoded
  invalidSession,  // the decoder can decode nothing more; make a new one
};

struct DecodeResult {
  DecodeStatus status = DecodeStatus::ok;
  std::shared_ptr<const DecodedPicture> picture;
};

// One decoder for one format. Decoding is synchronous: a picture that comes
// out comes out of the call that fed its access unit. Used from one thread.
class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  // `accessUnit`: NAL units each preceded by a 4-byte big-endian length.
  virtual DecodeResult decode(ByteView accessUnit) = 0;
};

struct DecoderCreation {
  std::unique_ptr<VideoDecoder> decoder;  // absent on failure
  int status = 0;                         // the library's error code on failure
};

class VideoDecoderFactory {
 public:
  virtual ~VideoDecoderFactory() = default;
  // Nothing when the sets do not make a usable format (no VPS, SPS or PPS, or
  // an SPS the library rejects).
  virtual std::optional<VideoFormatDescription> describe(const std::vector<Bytes>& parameterSets) = 0;
  virtual DecoderCreation create(const VideoFormatDescription& description, PictureFormat output) = 0;
  // Shown in the statistics' decoder text.
  virtual std::string name() const = 0;
};

// A compressed picture for a sink that decodes by itself.
struct CompressedSample {
  std::shared_ptr<const VideoFormatDescription> format;
  Bytes accessUnit;
  bool displayImmediately = false;
};

// Where the pipeline's pictures go: the client view's picture layer. Called
// on the pipeline's decode thread; a sink that touches a user interface moves
// the work to its own thread.
class PictureSink {
 public:
  virtual ~PictureSink() = default;
  // True when the sink failed, must be flushed to go on, or has no room:
  // the pipeline then flushes it instead of queuing behind a backlog.
  virtual bool needsFlush() = 0;
  virtual void flush(bool removeDisplayedImage) = 0;
  virtual void enqueue(std::shared_ptr<const DecodedPicture> picture) = 0;
  // Only used once the pipeline's own decoder could not be made: whether the
  // sink decoded the sample and shows its picture.
  enum class Shown { yes, failed, noDecoder };
  virtual Shown enqueueCompressed(const CompressedSample& sample) = 0;
  virtual void setHighDynamicRange(bool high) = 0;
};

}  // namespace zuzoze
