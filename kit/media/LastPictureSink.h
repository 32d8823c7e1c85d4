#pragma once
// A picture sink that keeps the last picture and counts what it was given:
// for tests and for clients without a screen. Thread-safe.
#include <mutex>

#include "kit/media/VideoDecoding.h"

namespace zuzoze {

class LastPictureSink : public PictureSink {
 public:
  struct State {
    std::shared_ptr<const DecodedPicture> picture;  // absent after a flush that removes it
    int pictures = 0;
    int compressed = 0;
    int flushes = 0;
    bool highDynamicRange = false;
  };

  bool needsFlush() override {
    std::lock_guard guard(lock_);
    return full_;
  }
  void flush(bool removeDisplayedImage) override {
    std::lock_guard guard(lock_);
    ++state_.flushes;
    full_ = false;
    if (removeDisplayedImage) state_.picture.reset();
  }
  void enqueue(std::shared_ptr<const DecodedPicture> picture) override {
    std::lock_guard guard(lock_);
    state_.picture = std::move(picture);
    ++state_.pictures;
  }
  Shown enqueueCompressed(const CompressedSample&) override {
    std::lock_guard guard(lock_);
    ++state_.compressed;
    return Shown::noDecoder;  // it decodes nothing, so it shows nothing
  }
  void setHighDynamicRange(bool high) override {
    std::lock_guard guard(lock_);
    state_.highDynamicRange = high;
  }

  // Makes the next needsFlush() answer true, as a sink with a backlog would.
  void setFull() {
    std::lock_guard guard(lock_);
    full_ = true;
  }
  State state() const {
    std::lock_guard guard(lock_);
    return state_;
  }

 private:
  mutable std::mutex lock_;
  State state_;
  bool full_ = false;
};

}  // namespace zuzoze
