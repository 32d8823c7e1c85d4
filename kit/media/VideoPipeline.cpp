#include "kit/media/VideoPipeline.h"

#include <pthread.h>
#include <syslog.h>

#include <cinttypes>
#include <cstdio>

#include "kit/media/HEVCFormat.h"

namespace zuzoze {

namespace {
PictureFormat pictureFormat(bool fullChroma, bool hdr) {
  if (fullChroma) return hdr ? PictureFormat::yuv444p10 : PictureFormat::yuv444p;
  return hdr ? PictureFormat::yuv420p10 : PictureFormat::yuv420p;
}
}  // namespace

VideoPipeline::VideoPipeline(Options options) : options_(std::move(options)) {
  if (!options_.monotonic) options_.monotonic = [] { return std::chrono::steady_clock::now(); };
  if (!options_.wallClock) options_.wallClock = [] { return WallClock::nowMicros(); };
  if (!options_.log) {
    options_.log = [](LogLevel level, const std::string& message) {
      syslog(level == LogLevel::error ? LOG_ERR : LOG_NOTICE, "vuzorud.video: %s", message.c_str());
    };
  }
  lastStatsTime_ = options_.monotonic();
  thread_ = std::thread([this] { run(); });
}

VideoPipeline::~VideoPipeline() {
  {
    std::lock_guard guard(queueLock_);
    stopping_ = true;
    queue_.clear();
  }
  queueChanged_.notify_all();
  thread_.join();
}

void VideoPipeline::post(std::function<void()> work) {
  {
    std::lock_guard guard(queueLock_);
    if (stopping_) return;
    queue_.push_back(std::move(work));
  }
  queueChanged_.notify_all();
}

void VideoPipeline::run() {
  // The thread name is limited to 15 characters.
  pthread_setname_np(pthread_self(), std::string(queueLabel).substr(0, 15).c_str());
  std::unique_lock guard(queueLock_);
  while (true) {
    queueChanged_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    guard.unlock();
    work();
    guard.lock();
    busy_ = false;
    queueChanged_.notify_all();
  }
}

void VideoPipeline::waitUntilIdle() {
  std::unique_lock guard(queueLock_);
  queueChanged_.wait(guard, [&] { return stopping_ || (queue_.empty() && !busy_); });
}

void VideoPipeline::submit(Bytes frame) {
  post([this, frame = std::move(frame)] { handle(frame); });
}

void VideoPipeline::setClockOffset(std::int64_t micros) {
  std::lock_guard guard(lock_);
  clockOffset_ = micros;
}

void VideoPipeline::reset() {
  post([this] {
    decoder_.reset();
    format_.reset();
    waitingForKeyframe_ = true;
    lastFrameNumber_.reset();
    options_.sink->flush(true);
  });
}

void VideoPipeline::log(LogLevel level, const std::string& message) { options_.log(level, message); }

void VideoPipeline::handle(const Bytes& bytes) {
  {
    std::lock_guard guard(lock_);
    receivedBytes_ += static_cast<std::int64_t>(bytes.size());
  }
  VideoFrame frame;
  try {
    frame = VideoFrame::decode(bytes);
  } catch (const VideoFrameError&) {
    return;
  }
  const bool keyframe = frame.isKeyframe();
  if (lastFrameNumber_ && frame.frameNumber != static_cast<std::uint32_t>(*lastFrameNumber_ + 1)) {
    {
      std::lock_guard guard(lock_);
      ++gapCount_;
    }
    if (!keyframe) waitingForKeyframe_ = true;
  }
  lastFrameNumber_ = frame.frameNumber;

  if (keyframe) {
    if (!frame.parameterSets.empty()) applyParameterSets(frame.parameterSets);
  } else if (waitingForKeyframe_) {
    requestKeyframe();
    return;
  }
  if (!format_ || frame.accessUnit.empty()) {
    requestKeyframe();
    return;
  }
  waitingForKeyframe_ = false;

  if (useLayerDecoding_) {
    const CompressedSample sample{format_, frame.accessUnit, true};
    handOver(nullptr, &sample, frame, frame.width, frame.height);
    return;
  }
  if (!decoder_) return;

  const auto start = std::chrono::steady_clock::now();
  DecodeResult result = decoder_->decode(frame.accessUnit);
  const auto end = std::chrono::steady_clock::now();
  if (result.status != DecodeStatus::ok) {
    waitingForKeyframe_ = true;
    requestKeyframe();
    if (result.status == DecodeStatus::invalidSession) {
      decoder_.reset();
      createDecoder();
    }
    return;
  }
  if (!result.picture) {
    waitingForKeyframe_ = true;
    requestKeyframe();
    return;
  }
  {
    std::lock_guard guard(lock_);
    decodeMsTotal_ += std::chrono::duration<double, std::milli>(end - start).count();
    ++decodedCount_;
  }
  if (onImage) onImage(result.picture);
  handOver(result.picture, nullptr, frame, result.picture->width, result.picture->height);
}

void VideoPipeline::applyParameterSets(const std::vector<Bytes>& parameterSets) {
  // Equal sets make an equal description: keyframes that repeat them cost nothing.
  if (format_ && format_->parameterSets == parameterSets) return;
  auto description = options_.decoders->describe(parameterSets);
  if (!description) return;
  format_ = std::make_shared<const VideoFormatDescription>(std::move(*description));

  const auto hevc = HEVCFormat::fromParameterSets(parameterSets);
  const bool fullChroma = hevc && hevc->isFullChroma();
  if (fullChroma != fullChroma_) {
    fullChroma_ = fullChroma;
    log(LogLevel::notice, std::string("stream is ") + (fullChroma ? "4:4:4" : "4:2:0"));
  }
  const bool hdr = format_->isHDR();
  if (hdr != hdr_) {
    hdr_ = hdr;
    log(LogLevel::notice, std::string("stream is ") + (hdr ? "HDR" : "SDR"));
    options_.sink->setHighDynamicRange(hdr);
  }
  createDecoder();
}

void VideoPipeline::createDecoder() {
  decoder_.reset();
  if (!format_ || useLayerDecoding_) return;
  DecoderCreation made = options_.decoders->create(*format_, pictureFormat(fullChroma_, hdr_));
  if (!made.decoder) {
    log(LogLevel::error, options_.decoders->name() + " decoder failed (" + std::to_string(made.status) +
                             "); letting the display layer decode");
    useLayerDecoding_ = true;
    return;
  }
  decoder_ = std::move(made.decoder);
}

void VideoPipeline::requestKeyframe() {
  const auto now = options_.monotonic();
  if (lastKeyframeRequest_ && now - *lastKeyframeRequest_ <= keyframeRequestInterval) return;
  lastKeyframeRequest_ = now;
  if (onKeyframeNeeded) onKeyframeNeeded();
}

void VideoPipeline::handOver(const std::shared_ptr<const DecodedPicture>& picture, const CompressedSample* sample,
                             const VideoFrame& frame, int width, int height) {
  PictureSink& sink = *options_.sink;
  // Late pictures are thrown away rather than queued behind a backlog.
  if (sink.needsFlush()) {
    ++flushCount_;
    sink.flush(false);
  }
  if (frame.frameNumber % 600 == 0) {
    char line[128];
    std::snprintf(line, sizeof line, "renderer: frame %" PRIu32 " %dx%d, %" PRId64 " backlog flushes so far",
                  frame.frameNumber, width, height, flushCount_);
    log(LogLevel::notice, line);
  }
  if (sample) {
    sink.enqueueCompressed(*sample);
  } else {
    sink.enqueue(picture);
  }
  std::int64_t offset;
  {
    std::lock_guard guard(lock_);
    offset = clockOffset_;
  }
  const double ageMs = static_cast<double>(options_.wallClock() + offset - frame.captureTime) / 1000.0;
  {
    std::lock_guard guard(lock_);
    ++displayedCount_;
    ageMsTotal_ += ageMs;
  }
  if (onDisplayed) onDisplayed(width, height, frame.frameNumber, ageMs);
  if (frame.isKeyframe() && onKeyframeDisplayed) onKeyframeDisplayed();
}

VideoPipeline::Stats VideoPipeline::takeStats() {
  std::lock_guard guard(lock_);
  double seconds = std::chrono::duration<double>(options_.monotonic() - lastStatsTime_).count();
  Stats s;
  if (decodedCount_ >= 1) s.decodeMs = decodeMsTotal_ / static_cast<double>(decodedCount_);
  if (displayedCount_ >= 1) s.frameAgeMs = ageMsTotal_ / static_cast<double>(displayedCount_);
  s.gaps = gapCount_;
  s.decoder = useLayerDecoding_ ? "layer" : options_.decoders->name();
  if (hdr_) s.decoder += ", HDR";
  if (fullChroma_) s.decoder += ", 4:4:4";
  const auto displayed = displayedCount_;
  const auto received = receivedBytes_;
  displayedCount_ = 0;
  decodeMsTotal_ = 0;
  decodedCount_ = 0;
  ageMsTotal_ = 0;
  receivedBytes_ = 0;
  gapCount_ = 0;
  lastStatsTime_ = options_.monotonic();
  if (seconds <= 0.001) seconds = 0.001;
  s.fps = static_cast<double>(displayed) / seconds;
  s.kbps = static_cast<double>(received) * 8.0 / 1000.0 / seconds;
  return s;
}

}  // namespace zuzoze
