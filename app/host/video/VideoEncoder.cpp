#include "app/host/video/VideoEncoder.h"

#include <utility>

#include "app/host/HostLog.h"
#include "platform/HevcEncoder.h"

namespace vzhost {

VideoEncoder::VideoEncoder(int width, int height, int fps, std::int64_t bitrate, bool hdr, bool fullChroma,
                           Output output)
    : width_(width), height_(height), fps_(fps), output_(std::move(output)) {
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
  jobs_.push_back({std::move(input), captureTime, forceKeyframe || carried, submitted});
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
    if (!codec_->encode(*job.picture, job.captureTime, job.forceKeyframe, out)) {
      hostLog("encoder: frame failed (" + std::to_string(codec_->lastStatus()) + ")");
      continue;
    }
    job.picture.reset();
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
