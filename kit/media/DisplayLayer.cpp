#include "kit/media/DisplayLayer.h"

namespace zuzoze {

DisplayLayer::DisplayLayer(std::shared_ptr<VideoDecoderFactory> decoders) : decoders_(std::move(decoders)) {}

PictureSink::Shown DisplayLayer::enqueueCompressed(const CompressedSample& sample) {
  if (!sample.format) return Shown::failed;
  if (!decoderFormat_ || !(*decoderFormat_ == *sample.format)) {
    decoder_.reset();
    decoderFormat_ = sample.format;
    if (decoders_) decoder_ = decoders_->create(*sample.format, PictureFormat::yuv420p).decoder;
    bool changed;
    {
      std::lock_guard guard(lock_);
      const auto failure = decoder_ ? std::nullopt : std::optional<std::string>(noDecoderText);
      changed = failure != failure_;
      failure_ = failure;
    }
    if (changed) notify();
  }
  if (!decoder_) return Shown::noDecoder;
  auto result = decoder_->decode(sample.accessUnit);
  if (result.status == DecodeStatus::invalidSession) decoderFormat_.reset();  // made again with the next frame
  if (result.status != DecodeStatus::ok || !result.picture) return Shown::failed;
  enqueue(std::move(result.picture));
  return Shown::yes;
}

void DisplayLayer::flush(bool removeDisplayedImage) {
  {
    std::lock_guard guard(lock_);
    if (!removeDisplayedImage || !picture_) return;
    picture_.reset();
    ++generation_;
    pictureTaken_ = true;
  }
  notify();
}

void DisplayLayer::enqueue(std::shared_ptr<const DecodedPicture> picture) {
  {
    std::lock_guard guard(lock_);
    if (!pictureTaken_) ++counts_.replaced;
    picture_ = std::move(picture);
    pictureTaken_ = false;
    ++generation_;
    ++counts_.arrived;
  }
  notify();
}

void DisplayLayer::setHighDynamicRange(bool high) {
  std::lock_guard guard(lock_);
  hdr_ = high;
}

void DisplayLayer::setObserver(std::function<void()> observer) {
  std::lock_guard guard(lock_);
  observer_ = observer ? std::make_shared<std::function<void()>>(std::move(observer)) : nullptr;
}

void DisplayLayer::notify() {
  std::shared_ptr<std::function<void()>> observer;
  {
    std::lock_guard guard(lock_);
    observer = observer_;
  }
  if (observer) (*observer)();
}

std::shared_ptr<const DecodedPicture> DisplayLayer::latest(std::uint64_t* generation) const {
  std::lock_guard guard(lock_);
  if (generation) *generation = generation_;
  return picture_;
}

std::shared_ptr<const DecodedPicture> DisplayLayer::take(std::uint64_t* generation) {
  std::lock_guard guard(lock_);
  if (generation) *generation = generation_;
  if (picture_ && !pictureTaken_) {
    pictureTaken_ = true;
    ++counts_.taken;
  }
  return picture_;
}

bool DisplayLayer::highDynamicRange() const {
  std::lock_guard guard(lock_);
  return hdr_;
}

std::optional<std::string> DisplayLayer::failure() const {
  std::lock_guard guard(lock_);
  return failure_;
}

DisplayLayer::Counts DisplayLayer::counts() const {
  std::lock_guard guard(lock_);
  return counts_;
}

}  // namespace zuzoze
