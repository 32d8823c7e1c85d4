#pragma once
// The picture layer of one session: the sink the video pipeline hands its
// decoded pictures to and the one the session view draws from. It keeps only
// the newest picture (a view that falls behind shows the latest, never a
// backlog) and tells its observer, on the decode thread, that one arrived.
//
// When the pipeline could make no decoder it hands over compressed frames: the
// layer then decodes them itself into the plainest picture format, and when it
// cannot either it keeps a failure text for the view to show.
//
// Threads: the pipeline's decode thread writes; any thread reads. The observer
// runs on the decode thread and must only schedule work elsewhere.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kit/media/VideoDecoding.h"

namespace zuzoze {

class DisplayLayer : public PictureSink {
 public:
  struct Counts {
    std::int64_t arrived = 0;   // pictures enqueued
    std::int64_t taken = 0;     // pictures a view took to draw
    std::int64_t replaced = 0;  // pictures replaced before any view took them
  };

  static constexpr const char* noDecoderText = "No video decoder could be made for this stream.";

  // `decoders` makes the layer's own decoder for compressed frames; without it none is made.
  explicit DisplayLayer(std::shared_ptr<VideoDecoderFactory> decoders = nullptr);

  bool needsFlush() override { return false; }  // never a backlog: the newest replaces the rest
  void flush(bool removeDisplayedImage) override;
  void enqueue(std::shared_ptr<const DecodedPicture> picture) override;
  Shown enqueueCompressed(const CompressedSample& sample) override;
  void setHighDynamicRange(bool high) override;

  // The observer is told of each new picture and of a removed one (flush).
  void setObserver(std::function<void()> observer);

  // The newest picture and a number that grows with every change of it.
  std::shared_ptr<const DecodedPicture> latest(std::uint64_t* generation = nullptr) const;
  // As latest(), counting the picture as drawn.
  std::shared_ptr<const DecodedPicture> take(std::uint64_t* generation = nullptr);
  bool highDynamicRange() const;
  Counts counts() const;
  // What the view shows instead of a picture when nothing can be decoded.
  std::optional<std::string> failure() const;

 private:
  void notify();

  const std::shared_ptr<VideoDecoderFactory> decoders_;
  // Decode thread only.
  std::unique_ptr<VideoDecoder> decoder_;
  std::shared_ptr<const VideoFormatDescription> decoderFormat_;

  mutable std::mutex lock_;
  std::optional<std::string> failure_;
  std::shared_ptr<const DecodedPicture> picture_;
  std::uint64_t generation_ = 0;
  bool pictureTaken_ = true;
  bool hdr_ = false;
  Counts counts_;
  std::shared_ptr<std::function<void()>> observer_;
};

}  // namespace zuzoze
