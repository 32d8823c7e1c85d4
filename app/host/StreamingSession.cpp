#include "app/host/StreamingSession.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "app/host/DisplayCaptureSource.h"
#include "app/host/HostLog.h"
#include "app/host/MainActor.h"
#include "app/host/ScreenCovers.h"
#include "kit/link/tcp/LocalAddress.h"
#include "kit/media/VideoFrame.h"
#include "kit/media/WallClock.h"

namespace vzhost {

using namespace zuzoze;

StreamingSession::Environment StreamingSession::Environment::system(const std::string& xDisplay) {
  Environment e;
  e.xDisplay = xDisplay;
  e.listDisplays = [xDisplay](int testDisplays) { return DisplayCatalog::list(testDisplays, xDisplay); };
  e.displaySource = [xDisplay](std::uint32_t id, bool hdr, bool fullChroma) -> std::shared_ptr<CaptureSource> {
    return std::make_shared<DisplayCaptureSource>(id, hdr, fullChroma, xDisplay);
  };
  e.uptime = uptimeSeconds;
  e.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  e.wallMicros = WallClock::nowMicros;
  e.wakeInfo = [] { return LocalAddress::wakeInfo(); };
  e.hostName = [] {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return std::string("Mac");
    return std::string(name);
  };
  e.micOutput = [](const std::optional<std::string>& name) { return SoundDevices::micOutput(name); };
  e.makeMicOutput = [](const OutputDevice& device) { return std::make_unique<MicOutput>(device); };
  e.makeSound = [](bool testTone, int bitrate, SoundSend send) -> std::unique_ptr<ComputerSound> {
    if (testTone) return std::make_unique<TestToneSound>(bitrate, std::move(send));
    return std::make_unique<SystemSoundCapture>(bitrate, std::move(send));
  };
  e.canCover = [] { return ScreenCovers::canCover(); };
  e.coversBegin = [](bool dryRun) { ScreenCovers::begin(dryRun); };
  e.coversEnd = [] { ScreenCovers::end(); };
  e.otherSessionEnded = [] { ScreenCovers::otherSessionEnded(); };
  e.displayPicture = [xDisplay](const HostDisplay& d, int maxWidth) {
    return DisplayPreviewer::picture(d, maxWidth, xDisplay);
  };
  return e;
}

StreamingSession::StreamingSession(std::shared_ptr<LinkSession> link, HostOptions options, CaptureSourceKind sourceKind,
                                   std::shared_ptr<InputInjector> injector, Environment environment)
    : link_(std::move(link)),
      options_(std::move(options)),
      injector_(std::move(injector)),
      env_(std::move(environment)),
      frames_(AsyncStream<EncodedFrame>::make()),
      outbox_(AsyncStream<Bytes>::make()),
      sourceKind_(sourceKind),
      bitrate_(1280, 720, options_.fps, 0.08, 1'000'000, options_.maxBitrate) {
  if (options_.maxBitrateChosen) bitrate_.requestedMaximum = options_.maxBitrate;
}

StreamingSession::~StreamingSession() {
  std::vector<std::thread> threads;
  {
    std::lock_guard g(threadsLock_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

std::optional<std::uint32_t> StreamingSession::extraDisplay() const {
  std::lock_guard g(lock_);
  return extraDisplay_;
}

std::set<std::string> StreamingSession::features() const {
  std::lock_guard g(lock_);
  return features_;
}

bool StreamingSession::hasEnded() const {
  std::lock_guard g(lock_);
  return ended_;
}

void StreamingSession::spawn(std::function<void(std::shared_ptr<StreamingSession>)> work) {
  std::weak_ptr<StreamingSession> weak = weak_from_this();
  std::thread([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(std::move(self));
  }).detach();
}

// ---------------------------------------------------------------------------------------------
// Start, outbox, close

void StreamingSession::start() {
  hostLog("session: " + link_->peerName() + " connected");
  std::weak_ptr<StreamingSession> weak = weak_from_this();
  std::vector<std::thread> started;
  started.emplace_back([weak] {
    if (auto self = weak.lock()) self->receiveLoop();
  });
  started.emplace_back([weak] {
    if (auto self = weak.lock()) self->sendLoop();
  });
  started.emplace_back([weak] {
    if (auto self = weak.lock()) self->statsLoop();
  });
  // The drain holds the outbox and the link, not the session.
  started.emplace_back([outbox = outbox_, link = link_] {
    while (auto bytes = outbox->next()) {
      try {
        link->sendControl(std::move(*bytes)).get();
      } catch (...) {
        // A failed send is ignored; the link's close event ends the session.
      }
    }
  });
  std::lock_guard g(threadsLock_);
  for (auto& t : started) threads_.push_back(std::move(t));
}

void StreamingSession::send(const ControlMessage& message) {
  try {
    outbox_->yield(message.encoded());
  } catch (const std::exception&) {
    // A message that cannot be encoded is dropped.
  }
}

void StreamingSession::close(const std::string& reason) {
  Bytes bye;
  try {
    bye = ControlMessage::bye(reason).encoded();
  } catch (const std::exception&) {
    link_->close();
    return;
  }
  // Straight to the link, not through the outbox: the bye may overtake queued messages. It is
  // handed to the link here, on the caller's thread, so a link stopped right after this call
  // (the host quitting) has already taken it.
  auto sent = link_->sendControl(std::move(bye));
  std::thread([link = link_, sent] {
    sent.waitFor(std::chrono::seconds(5));
    link->close();
  }).detach();
}

// ---------------------------------------------------------------------------------------------
// Send loop

void StreamingSession::sendLoop() {
  while (auto frame = frames_->next()) {
    std::uint32_t n;
    {
      std::lock_guard g(lock_);
      n = frameNumber_++;
    }
    Bytes bytes;
    try {
      bytes = VideoFrame(n, frame->captureTime, frame->isKeyframe, static_cast<std::uint16_t>(frame->width),
                         static_cast<std::uint16_t>(frame->height), frame->parameterSets, frame->accessUnit)
                  .encoded();
    } catch (const std::exception& e) {
      hostLog(std::string("session: frame ") + std::to_string(n) + " cannot be sent: " + e.what());
      continue;
    }
    bool drop = false;
    if (options_.simulateDropEvery && *options_.simulateDropEvery >= 1) {
      const auto k = *options_.simulateDropEvery;
      std::lock_guard g(lock_);
      ++sendCount_;
      if (!simulatedDropping_ && sendCount_ % k == 0 && !frame->isKeyframe) simulatedDropping_ = true;
      if (simulatedDropping_) {
        if (frame->isKeyframe)
          simulatedDropping_ = false;
        else
          drop = true;
      }
    }
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (!drop && link_->sendVideoFrame(std::move(bytes), frame->isKeyframe) == VideoSendResult::sent) {
      std::lock_guard g(lock_);
      ++sentFrames_;
      sentBytes_ += size;
      encodeMsTotal_ += frame->encodeMs;
      continue;
    }
    // Dropped: owe a keyframe and cut the bitrate.
    std::shared_ptr<VideoEncoder> encoder;
    std::int64_t cut;
    {
      std::lock_guard g(lock_);
      forceKeyframe_ = true;
      ++droppedSends_;
      ++totalDroppedSends_;
      const auto before = bitrate_.current;
      cut = bitrate_.dropped(now());
      if (cut == before) continue;
      if (stream_) stream_->bitrate = cut;
      encoder = encoder_;
    }
    if (encoder) {
      encoder->setBitrate(cut);
      hostLog("session: send dropped (frame " + std::to_string(n) + "); keyframe requested, bitrate cut to " +
              std::to_string(cut / 1000) + " kbps");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Statistics, once a second

std::string StreamingSession::statsLine(const std::string& streamText, double fps, double kbps,
                                        std::optional<double> encodeMs, std::int64_t dropped,
                                        std::optional<double> rttMs, const std::optional<StatsReport>& client) {
  char rtt[64] = "-";
  if (rttMs) std::snprintf(rtt, sizeof rtt, "%.1f ms", *rttMs);
  char buf[512];
  std::snprintf(buf, sizeof buf, "stats: %s, %.1f fps, %.0f kbps, encode %.1f ms, dropped %lld, rtt %s",
                streamText.c_str(), fps, kbps, encodeMs.value_or(0), static_cast<long long>(dropped), rtt);
  std::string line = buf;
  if (client) {
    std::snprintf(buf, sizeof buf, " | client: %.1f fps, decode %.1f ms, frame age %.1f ms", client->fps.value_or(0),
                  client->codecMs.value_or(0), client->frameAgeMs.value_or(0));
    line += buf;
  }
  return line;
}

void StreamingSession::statsLoop() {
  double previous = now();
  for (;;) {
    {
      std::unique_lock g(lock_);
      if (ended_) return;
      // An end wakes the wait; the pass then still runs once and the check above ends the loop.
      statsWake_.wait_for(g, std::chrono::seconds(1), [&] { return ended_; });
    }
    const double t = now();
    double dt = t - previous;
    if (dt <= 0.001) dt = 0.001;
    previous = t;

    StatsReport report;
    std::optional<std::int64_t> raised;
    std::shared_ptr<VideoEncoder> encoder;
    std::string streamText;
    std::optional<StatsReport> client;
    bool hasStream;
    std::optional<double> meanEncode;
    std::int64_t dropped;
    {
      std::lock_guard g(lock_);
      const auto frames = sentFrames_;
      const auto bytes = sentBytes_;
      dropped = droppedSends_;
      if (frames >= 1) meanEncode = encodeMsTotal_ / static_cast<double>(frames);
      lastFPS_ = static_cast<double>(frames) / dt;
      lastKbps_ = static_cast<double>(bytes) * 8 / 1000 / dt;
      sentFrames_ = sentBytes_ = droppedSends_ = 0;
      encodeMsTotal_ = 0;
      raised = bitrate_.tick(t);
      if (raised && stream_) stream_->bitrate = *raised;
      if (raised) encoder = encoder_;
      streamText = stream_ ? std::to_string(stream_->width) + "x" + std::to_string(stream_->height) + " " +
                                 stream_->source
                           : "no stream";
      client = clientStats_;
      hasStream = stream_.has_value();
      report.fps = lastFPS_;
      report.kbps = lastKbps_;
      report.framesDropped = dropped;
      report.codecMs = meanEncode;
    }
    if (raised && encoder) encoder->setBitrate(*raised);
    if (!hasStream) continue;
    send(ControlMessage::stats(report));
    const auto linkStats = link_->stats();
    std::string line = statsLine(streamText, report.fps.value_or(0), report.kbps.value_or(0), meanEncode, dropped,
                                 linkStats.rttMs, client);
    std::shared_ptr<MicOutput> mic;
    {
      std::lock_guard g(lock_);
      mic = microphone_;
    }
    if (mic) {
      const auto c = mic->receiver().counts();
      line += " | mic: " + std::to_string(c.received) + " packets, " + std::to_string(c.concealed) + " filled in, " +
              std::to_string(c.dropped) + " dropped, " + std::to_string(c.bufferedMs) + " ms waiting";
    }
    hostLog(line);
    if (onUpdate) MainActor::call([this] { onUpdate(); });
  }
}

// ---------------------------------------------------------------------------------------------
// Summary and source switch

StreamingSession::Summary StreamingSession::summary() const {
  const auto linkStats = link_->stats();
  std::lock_guard g(lock_);
  Summary s;
  s.clientName = clientName_;
  s.stream = stream_;
  s.fps = lastFPS_;
  s.kbps = lastKbps_;
  s.droppedSends = totalDroppedSends_;
  s.clientStats = clientStats_;
  s.path = linkStats.path;
  s.rttMs = linkStats.rttMs;
  s.videoPaused = videoPaused_;
  s.soundOn = sound_ != nullptr;
  if (microphone_) s.micDevice = microphone_->device().name;
  return s;
}

void StreamingSession::switchSource(CaptureSourceKind kind) {
  {
    std::lock_guard g(lock_);
    if (kind == sourceKind_) return;
    sourceKind_ = kind;
  }
  restart();
}

// ---------------------------------------------------------------------------------------------
// The orderly end, run by the receive loop once the link's event stream has ended

void StreamingSession::finish() {
  std::shared_ptr<CaptureSource> source;
  std::shared_ptr<VideoEncoder> encoder;
  std::shared_ptr<ComputerSound> sound;
  std::shared_ptr<MicOutput> mic;
  {
    std::lock_guard g(lock_);
    ended_ = true;
    source = std::move(source_);
    encoder = std::move(encoder_);
    if (previewCancel_) *previewCancel_ = true;
    previewCancel_.reset();
    if (windowPreviewCancel_) *windowPreviewCancel_ = true;
    sound = std::move(sound_);
    mic = std::move(microphone_);
  }
  statsWake_.notify_all();
  if (sound) sound->stop();
  if (mic) mic->stop();
  injector_->setOnPointerLeftDesktop(nullptr);
  frames_->finish();
  outbox_->finish();
  if (source) source->stop();
  if (encoder) encoder->invalidate();
  injector_->releasePen();
  for (auto button : injector_->takePressedButtons())
    injector_->handle(hostinput::Button{MouseButtonEvent{button, false, 1, {}}});
  power_.end();
  bool covered, main;
  {
    std::lock_guard g(lock_);
    covered = std::exchange(coversScreens_, false);
    main = !extraDisplay_;
  }
  if (covered && env_.coversEnd)
    MainActor::call([this] { env_.coversEnd(); });
  else if (main && env_.otherSessionEnded)
    MainActor::call([this] { env_.otherSessionEnded(); });
  hostLog("session: ended");
  auto self = shared_from_this();
  MainActor::call([self] {
    self->stopWatchers();
    if (self->onEnded) self->onEnded(self);
  });
}

}  // namespace vzhost
