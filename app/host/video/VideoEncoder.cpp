#include "app/host/video/VideoEncoder.h"

#include <utility>

#include "app/host/common/HostLog.h"
#include "platform/HevcEncoder.h"

namespace vzhost {

VideoEncoder::VideoEncoder(int width, int height, int fps, std::int64_t bitrate, bool hdr, bool fullChroma,
                           Output output, Clock clock)
    : width_(width), height_(height), fps_(fps), output_(std::move(output)), clock_(std::move(clock)) {
  platform::HevcConfig config;
  config.width = width;
  config.height = height;
  config.fps = fps;
  config.bitrate = bitrate;
  config.hdr = hdr;
  config.fullChroma = fullChroma;
  std::string error;
  codec_ = platform::HevcEncoder::make(config, error);
  if (!codec_) {
    hostLog("encoder: " + error);
    throw VideoEncoderError(-1, error);
  }
  begin();
}

VideoEncoder::VideoEncoder(std::unique_ptr<platform::HevcEncoder> codec, int width, int height, int fps, Output output)
    : width_(width), height_(height), fps_(fps), output_(std::move(output)), codec_(std::move(codec)) {
  if (!codec_) throw VideoEncoderError(-1, "no encoder");
  begin();
}

void VideoEncoder::begin() {
  if (!clock_)
    clock_ = [] {
      return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  lowLatency_ = codec_->frameThreads() == 1;
  hostLog("encoder: " + codec_->describe());
  worker_ = std::thread([this] { run(); });
}

VideoEncoder::~VideoEncoder() {
  invalidate();
  if (worker_.joinable()) worker_.join();
}

void VideoEncoder::setBitrate(std::int64_t bitsPerSecond) {
  {
    std::lock_guard g(lock_);
    if (!valid_) return;
  }
  codec_->setBitrate(bitsPerSecond);
}

void VideoEncoder::encode(std::shared_ptr<platform::PixelBuffer> picture, std::int64_t captureTime,
                          bool forceKeyframe) {
  {
    std::lock_guard g(lock_);
    ++frameIndex_;
    if (!valid_ || !picture) return;
  }
  // Converted and scaled here, on the caller's (capture) thread, so the encoder's thread only
  // encodes, picture after picture.
  const auto submitted = std::chrono::steady_clock::now();
  // The rate control counts time on the monotonic clock: the capture stamp is wall-clock time,
  // which may step back or ahead.
  const auto monotonic = clock_();
  auto input = codec_->convert(*picture);
  picture.reset();  // back to the source's pool at once
  std::lock_guard g(lock_);
  if (!valid_) return;
  if (!input) {
    hostLog("encoder: frame failed (-2)");
    if (forceKeyframe) carriedKeyframe_ = true;
    return;
  }
  bool carried = std::exchange(carriedKeyframe_, false);
  while (jobs_.size() >= maxBacklog) {
    carried = carried || jobs_.front().forceKeyframe;
    jobs_.pop_front();
  }
  jobs_.push_back({std::move(input), captureTime, forceKeyframe || carried, submitted, monotonic});
  wake_.notify_one();
}

void VideoEncoder::invalidate() {
  std::lock_guard g(lock_);
  valid_ = false;
  jobs_.clear();
  wake_.notify_one();
}

bool VideoEncoder::encodesFullChroma() { return platform::HevcEncoder::supportsFullChroma(); }

void VideoEncoder::run() {
  std::vector<platform::HevcOutput> out;
  for (;;) {
    Job job;
    {
      std::unique_lock l(lock_);
      wake_.wait(l, [&] { return !valid_ || !jobs_.empty(); });
      if (!valid_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    out.clear();
    if (!codec_->encode(*job.picture, job.monotonicMicros, job.forceKeyframe, out)) {
      hostLog("encoder: frame failed (" + std::to_string(codec_->lastStatus()) + ")");
      if (job.forceKeyframe) {
        std::lock_guard g(lock_);
        if (jobs_.empty())
          carriedKeyframe_ = true;
        else
          jobs_.front().forceKeyframe = true;
      }
      continue;
    }
    job.picture.reset();
    // Given up while encoding: these pictures are of the old stream, and a client that already has
    // the new stream's keyframe would decode them against the wrong reference pictures.
    {
      std::lock_guard g(lock_);
      if (!valid_) return;
    }
    for (auto& o : out) {
      EncodedFrame frame;
      frame.isKeyframe = o.isKeyframe;
      frame.captureTime = job.captureTime;
      frame.width = width_;
      frame.height = height_;
      frame.parameterSets = std::move(o.parameterSets);
      frame.accessUnit = std::move(o.accessUnit);
      frame.encodeMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - job.submitted).count();
      if (output_) output_(std::move(frame));
    }
  }
}

}  // namespace vzhost
