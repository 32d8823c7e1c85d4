#include "kit/media/VideoPipeline.h"

#include <pthread.h>
#include <syslog.h>

#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <type_traits>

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
  {
    std::lock_guard guard(decodingLock_);
    quitting_ = true;
    if (decoding_) decoding_->interrupt();
  }
  thread_.join();  // the decode thread waits on nothing unbounded
}

void VideoPipeline::post(Work work) {
  {
    std::lock_guard guard(queueLock_);
    if (stopping_) return;
    bool queueIt = true;
    if (auto* frame = std::get_if<VideoFrame>(&work)) {
      // What waits since the last reset.
      auto from = queue_.end();
      int waiting = 0;
      while (from != queue_.begin() && !std::holds_alternative<Reset>(*std::prev(from))) {
        --from;
        if (std::holds_alternative<VideoFrame>(*from)) ++waiting;
      }
      const bool keyframe = frame->isKeyframe();
      const auto* lastSkipped = queue_.empty() ? nullptr : std::get_if<Skipped>(&queue_.back());
      // Behind: a keyframe decodes on its own, so what waits before it is left out. Any other
      // frame needs all before it: past the bound it is left out with them and the decoder
      // waits for a keyframe.
      const bool skipBefore = keyframe && from != queue_.end();
      const bool skipAll = !keyframe && (waiting >= maxWaitingFrames || (lastSkipped && lastSkipped->needsKeyframe));
      if (skipBefore || skipAll) {
        Skipped run;
        bool started = false;
        auto add = [&](std::uint32_t first, std::uint32_t last, std::int64_t gaps) {
          if (started && first != static_cast<std::uint32_t>(run.last + 1)) ++run.gaps;
          if (!started) run.first = first;
          started = true;
          run.last = last;
          run.gaps += gaps;
        };
        for (auto it = from; it != queue_.end(); ++it) {
          if (auto* f = std::get_if<VideoFrame>(&*it)) add(f->frameNumber, f->frameNumber, 0);
          if (auto* k = std::get_if<Skipped>(&*it)) add(k->first, k->last, k->gaps);
        }
        if (skipAll) add(frame->frameNumber, frame->frameNumber, 0);
        run.needsKeyframe = skipAll;
        queue_.erase(from, queue_.end());
        queue_.push_back(run);
        queueIt = !skipAll;  // else the frame is in the run
      }
    }
    if (queueIt) queue_.push_back(std::move(work));
  }
  queueChanged_.notify_all();
}

void VideoPipeline::run() {
  // The thread name is limited to 15 characters.
  pthread_setname_np(pthread_self(), std::string(queueLabel).substr(0, 15).c_str());
  std::unique_lock guard(queueLock_);
  while (true) {
    const auto ready = [&] { return stopping_ || !queue_.empty(); };
    // Stalled, the wait is cut short now and then to look for a decoder again, frames or none.
    if (stalled_)
      queueChanged_.wait_for(guard, stalledRetryInterval, ready);
    else
      queueChanged_.wait(guard, ready);
    if (stopping_) return;
    if (queue_.empty()) {
      busy_ = true;
      guard.unlock();
      resumeIfDecoderFree();
      guard.lock();
      busy_ = false;
      queueChanged_.notify_all();
      continue;
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    guard.unlock();
    std::visit(
        [this](const auto& w) {
          using W = std::decay_t<decltype(w)>;
          if constexpr (std::is_same_v<W, Reset>)
            doReset();
          else
            handle(w);
        },
        work);
    guard.lock();
    busy_ = false;
    queueChanged_.notify_all();
  }
}

bool VideoPipeline::waitUntilIdle(std::chrono::milliseconds limit) {
  std::unique_lock guard(queueLock_);
  return queueChanged_.wait_for(guard, limit, [&] { return stopping_ || (queue_.empty() && !busy_); });
}

void VideoPipeline::submit(Bytes bytes) {
  {
    std::lock_guard guard(lock_);
    receivedBytes_ += static_cast<std::int64_t>(bytes.size());  // every byte counts, parsed or not
  }
  try {
    post(VideoFrame::decode(bytes));
  } catch (const VideoFrameError&) {
    // Dropped without a trace.
  }
}

void VideoPipeline::setClockOffset(std::int64_t micros) {
  std::lock_guard guard(lock_);
  clockOffset_ = micros;
}

void VideoPipeline::reset() { post(Reset{}); }

void VideoPipeline::doReset() {
  decoder_.reset();
  format_.reset();
  streamSize_.reset();
  streamSince_.reset();
  staleRun_ = 0;
  waitingForKeyframe_ = true;
  lastFrameNumber_.reset();
  options_.sink->flush(true);
}

void VideoPipeline::log(LogLevel level, const std::string& message) { options_.log(level, message); }

bool VideoPipeline::isGap(std::uint32_t number) const {
  return lastFrameNumber_ && number != static_cast<std::uint32_t>(*lastFrameNumber_ + 1);
}

void VideoPipeline::handle(const Skipped& skipped) {
  // Frames left out on purpose are no gap; a gap before or among them still is.
  const std::int64_t gaps = skipped.gaps + (isGap(skipped.first) ? 1 : 0);
  if (gaps > 0) {
    std::lock_guard guard(lock_);
    gapCount_ += gaps;
  }
  lastFrameNumber_ = skipped.last;
  if (skipped.needsKeyframe) {
    waitingForKeyframe_ = true;
    requestKeyframe();
  }
}

// A frame of a stream older than the one the decoder follows: captured before that stream's
// keyframe (an encoder's pictures come in capture order), or of another size.
bool VideoPipeline::isStale(const VideoFrame& frame) {
  const bool older = streamSince_ && frame.captureTime < *streamSince_;
  const bool otherSize =
      !frame.isKeyframe() && streamSize_ && *streamSize_ != std::pair<int, int>(frame.width, frame.height);
  if (!older && !otherSize) {
    staleRun_ = 0;
    return false;
  }
  if (++staleRun_ > maxStaleFrames) {
    // Too many for the tail of an old stream: the host's clock stepped back. A keyframe starts over.
    log(LogLevel::error,
        "video: " + std::to_string(staleRun_) + " frames in a row older than the stream; waiting for a keyframe");
    staleRun_ = 0;
    streamSince_.reset();
    streamSize_.reset();
    waitingForKeyframe_ = true;
    requestKeyframe();
  }
  return true;
}

void VideoPipeline::handle(const VideoFrame& frame) {
  resumeIfDecoderFree();
  const bool keyframe = frame.isKeyframe();
  const bool stale = isStale(frame);
  // A late one of the old stream, overtaken on the way: the numbers have moved on without it.
  if (stale && lastFrameNumber_ && static_cast<std::int32_t>(frame.frameNumber - *lastFrameNumber_) < 0) return;
  if (isGap(frame.frameNumber)) {
    {
      std::lock_guard guard(lock_);
      ++gapCount_;
    }
    if (!keyframe || stale) waitingForKeyframe_ = true;
  }
  lastFrameNumber_ = frame.frameNumber;
  if (stale) return;  // its number counts, its picture would break the new stream's

  if (keyframe) {
    if (!frame.parameterSets.empty()) applyParameterSets(frame.parameterSets);
    streamSize_ = {frame.width, frame.height};
    streamSince_ = frame.captureTime;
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
  auto decoded = decode(frame.accessUnit);
  const auto end = std::chrono::steady_clock::now();
  if (!decoded) {
    if (quitting()) return;
    // The decoder's thread may never come back: it is left to itself, and a fresh decoder
    // needs a keyframe, asked for now, whenever the last request was.
    decoder_.reset();
    const bool fresh = BoundedDecoder::stranded() < maxStrandedDecoders;
    log(LogLevel::error, "decoder: no answer in " + std::to_string(options_.decodeLimit.count()) + " ms; given up" +
                             (fresh ? ", a fresh one waits for a keyframe" : ""));
    createDecoder();
    waitingForKeyframe_ = true;
    lastKeyframeRequest_.reset();
    requestKeyframe();
    return;
  }
  DecodeResult& result = *decoded;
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

std::optional<DecodeResult> VideoPipeline::decode(ByteView accessUnit) {
  {
    std::lock_guard guard(decodingLock_);
    if (quitting_) return std::nullopt;
    decoding_ = decoder_.get();
  }
  auto result = decoder_->decode(accessUnit, options_.decodeLimit, options_.monotonic);
  std::lock_guard guard(decodingLock_);
  decoding_ = nullptr;
  return result;
}

bool VideoPipeline::quitting() {
  std::lock_guard guard(decodingLock_);
  return quitting_;
}

void VideoPipeline::createDecoder() {
  decoder_.reset();
  if (!format_ || useLayerDecoding_) return;
  if (const int stranded = BoundedDecoder::stranded(); stranded >= maxStrandedDecoders) {
    if (stalled_) return;
    stalled_ = true;
    log(LogLevel::error, "decoder: " + std::to_string(stranded) +
                             " given-up decodes still run; no decoder until one returns, the picture waits");
    if (onStalled) onStalled(true);
    return;
  }
  DecoderCreation made = options_.decoders->create(*format_, pictureFormat(fullChroma_, hdr_));
  if (!made.decoder) {
    log(LogLevel::error, options_.decoders->name() + " decoder failed (" + std::to_string(made.status) +
                             "); letting the display layer decode");
    useLayerDecoding_ = true;
    return;
  }
  decoder_ = std::make_unique<BoundedDecoder>(std::move(made.decoder));
}

void VideoPipeline::resumeIfDecoderFree() {
  if (!stalled_ || BoundedDecoder::stranded() >= maxStrandedDecoders) return;
  stalled_ = false;
  createDecoder();
  if (stalled_) return;  // another session's decode was given up meanwhile
  log(LogLevel::notice, "decoder: a given-up decode returned; a fresh decoder waits for a keyframe");
  if (onStalled) onStalled(false);
  waitingForKeyframe_ = true;
  lastKeyframeRequest_.reset();
  requestKeyframe();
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
    // A frame the layer did not show is not counted as shown.
    const auto shown = sink.enqueueCompressed(*sample);
    if (shown == PictureSink::Shown::failed) {
      waitingForKeyframe_ = true;
      requestKeyframe();
      return;
    }
    if (shown == PictureSink::Shown::noDecoder) {
      if (!layerFailureLogged_) log(LogLevel::error, "display layer: no decoder could be made; nothing is shown");
      layerFailureLogged_ = true;
      return;
    }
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
