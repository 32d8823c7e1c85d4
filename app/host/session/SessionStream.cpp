// The stream: the display chosen and its source handed to the video stream, restarts, and the
// client's stream requests.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/host/common/HostLog.h"
#include "app/host/common/MainActor.h"
#include "app/host/session/StreamingSession.h"
#include "app/host/capture/TestPatternSource.h"
#include "base/ThreadRole.h"

namespace vzhost {

using namespace zuzoze;

std::optional<int> StreamingSession::maximumFPS(const HostDisplay& display) {
  if (!display.refreshRate) return std::nullopt;
  return std::max(1, *display.refreshRate);
}

void StreamingSession::announceStream() {
  if (auto stream = video_.stream()) send(ControlMessage::streamChanged(*stream));
}

void StreamingSession::resetCursor() {
  auto self = shared_from_this();
  MainActor::call([self] {
    self->services_.forgetCursor();
  });
}

bool StreamingSession::restart() {
  VZ_ON_SEQUENCE(sequence_);
  CaptureSourceKind kind;
  std::optional<Viewport> viewport;
  {
    std::lock_guard g(lock_);
    kind = sourceKind_;
    viewport = settings_.viewport;
    if (!viewport || videoPaused_) return false;
  }
  startSource(kind, *viewport);
  announceStream();
  resetCursor();
  return true;
}

// ---------------------------------------------------------------------------------------------
// The capture source

void StreamingSession::startSource(CaptureSourceKind kind, const Viewport& viewport) {
  VZ_ON_SEQUENCE(sequence_);
  video_.stopSource();
  const auto choiceKind = options_.testDisplays >= 1 ? CaptureSourceKind::testPattern : kind;
  bool hdr, fullChroma, virtualWanted;
  int refresh;
  {
    std::lock_guard g(lock_);
    hdr = settings_.hdr();
    fullChroma = settings_.fullChroma();
    virtualWanted = settings_.virtualWanted;
    refresh = settings_.refresh();
  }
  const auto chosen = follower_.chooseDisplay(choiceKind, viewport, virtualWanted, refresh);
  const std::uint32_t displayID = chosen ? chosen->id : follower_.mainDisplayID();
  const Rect patternFrame = chosen ? chosen->frame : mainDisplayBounds();

  const bool display = options_.testDisplays < 1 && kind == CaptureSourceKind::display;
  std::shared_ptr<CaptureSource> source;
  if (display) {
    source = env_.displaySource(displayID, hdr, fullChroma);
  } else {
    std::optional<std::string> label;
    if (options_.testDisplays >= 1 && chosen) label = chosen->name;
    source = std::make_shared<TestPatternSource>(patternFrame, label, hdr, fullChroma);
  }
  VideoStream::Plan plan;
  {
    std::lock_guard g(lock_);
    settings_.viewport = viewport;
    settings_.displayFPS = display && chosen ? maximumFPS(*chosen) : std::nullopt;
    plan = settings_.plan();
  }
  const auto started = video_.start(source, plan, patternFrame);
  if (started.awaitsApproval) awaitApproval(std::move(source));
  source = started.streamed;
  const auto stream = video_.stream();
  if (!source || !stream) return;
  // The pointer maps onto the display as the catalogue has it, the one owner of its geometry.
  injector_->setDesktop(chosen ? chosen->frame : source->desktopFrame());
  std::string line = "session: streaming " + source->name();
  if (chosen) line += " (" + chosen->name + ")";
  line += " at " + std::to_string(stream->width) + "x" + std::to_string(stream->height) + " px, " +
          std::to_string(stream->fps) + " fps";
  if (source->hdr()) line += ", HDR";
  hostLog(line);
}

void StreamingSession::awaitApproval(std::shared_ptr<CaptureSource> source) {
  {
    std::lock_guard g(lock_);
    if (std::exchange(approvalAwaited_, true)) return;
  }
  std::weak_ptr<StreamingSession> weak = weak_from_this();
  // Short rounds: a session that ends is let go within one, whatever the dialog does. The waiter
  // holds no session while it waits, and the session joins it, so the capture goes first.
  std::thread waiter([weak, ending = ending_, source = std::move(source)]() mutable {
    while (!*ending && !source->awaitApproval(std::chrono::milliseconds(500))) continue;
    const std::string outcome = source->approvalOutcome();
    source.reset();
    if (*ending) return;
    const auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard g(self->lock_);
      self->approvalAwaited_ = false;
    }
    hostLog("session: " + outcome + "; starting the stream again");
    self->sequence_.post([weak] {
      if (const auto session = weak.lock()) session->restart();
    });
  });
  std::lock_guard g(threadsLock_);
  threads_.push_back(std::move(waiter));
}

// ---------------------------------------------------------------------------------------------
// Restarts

void StreamingSession::logStreamNow(const StreamDescription& stream) {
  hostLog("session: stream now " + std::to_string(stream.width) + "x" + std::to_string(stream.height) + " px at " +
          std::to_string(stream.bitrate / 1000) + " kbps");
}

void StreamingSession::configure(const Viewport& viewport, bool announce) {
  VZ_ON_SEQUENCE(sequence_);
  VideoStream::Plan plan;
  {
    std::lock_guard g(lock_);
    settings_.viewport = viewport;
    plan = settings_.plan();
  }
  if (!video_.resize(plan)) return;
  if (announce) {
    if (const auto now = video_.stream()) {
      logStreamNow(*now);
      send(ControlMessage::streamChanged(*now));
    }
  }
  resetCursor();
}

void StreamingSession::restartForVirtualDisplay(const Viewport& viewport) {
  VZ_ON_SEQUENCE(sequence_);
  {
    std::lock_guard g(lock_);
    settings_.viewport = viewport;
    settings_.region.reset();
  }
  if (restart()) follower_.sendDisplays();
}

void StreamingSession::restartStream(const std::string& change, const std::function<bool()>& apply) {
  VZ_ON_SEQUENCE(sequence_);
  bool changed, paused;
  {
    std::lock_guard g(lock_);
    changed = apply();
    paused = videoPaused_;
  }
  if (changed) hostLog("session: " + change);
  if (paused || (changed && restart())) return;
  announceStream();
}

// ---------------------------------------------------------------------------------------------
// Client stream requests

void StreamingSession::setRegion(const StreamRegion& asked) {
  VZ_ON_SEQUENCE(sequence_);
  const auto region = asked.normalized();
  VideoStream::Plan plan;
  {
    std::lock_guard g(lock_);
    settings_.region = region;
    if (!settings_.viewport || videoPaused_) return;
    plan = settings_.plan();
  }
  if (!video_.setRegion(plan, env_.wallMicros())) return;
  const auto stream = video_.stream();
  if (!stream) return;
  std::string where = "the whole display";
  if (region) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.3f,%.3f %.3fx%.3f", region->x, region->y, region->width, region->height);
    where = buf;
  }
  hostLog("session: region " + where + " -> " + std::to_string(stream->width) + "x" + std::to_string(stream->height) +
          " px");
  send(ControlMessage::streamChanged(*stream));
}

void StreamingSession::setQuality(const StreamQuality& quality) {
  VZ_ON_SEQUENCE(sequence_);
  std::optional<Viewport> viewport;
  bool paused, saver;
  StreamSettings::QualityChange change;
  {
    std::lock_guard g(lock_);
    viewport = settings_.viewport;
    paused = videoPaused_;
    saver = settings_.dataSaver;
    change = settings_.setQuality(quality);
  }
  const bool scaleChanged = change.scaleChanged;
  const bool changed = change.changed;
  if (changed) {
    std::string parts;
    if (quality.bitrate) parts = std::to_string(*quality.bitrate / 1000) + " kbps";
    if (quality.scale) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "scale %.2f", *quality.scale);
      parts += (parts.empty() ? "" : ", ") + std::string(buf);
    }
    if (parts.empty()) parts = "left to the host";
    hostLog("session: quality " + parts + (saver ? " (the data saver is on)" : ""));
  }
  if (paused) return;
  if (!saver && changed) {
    if (scaleChanged && viewport) configure(*viewport, false);
    video_.setRequestedBitrate(quality.bitrate, now());
  }
  const auto stream = video_.stream();
  if (!stream) return;
  if (changed && !saver) logStreamNow(*stream);
  send(ControlMessage::streamChanged(*stream));
}

void StreamingSession::setDataSaver(bool on) {
  VZ_ON_SEQUENCE(sequence_);
  bool old, paused;
  {
    std::lock_guard g(lock_);
    old = settings_.dataSaver;
    paused = videoPaused_;
    settings_.dataSaver = on;
  }
  if (on == old) return;
  hostLog(std::string("session: data saver ") + (on ? "on" : "off"));
  services_.setDataSaver(on);
  if (!paused && !restart()) announceStream();
}

void StreamingSession::setVirtualDisplay(bool wanted) {
  VZ_ON_SEQUENCE(sequence_);
  bool old;
  std::optional<Viewport> viewport;
  {
    std::lock_guard g(lock_);
    old = settings_.virtualWanted;
    viewport = settings_.viewport;
    settings_.virtualWanted = wanted;
  }
  hostLog(wanted ? "session: the client asked for a display of its own"
                 : "session: the client no longer wants a display of its own");
  if (old != wanted && viewport) restartForVirtualDisplay(*viewport);
  VirtualDisplayState state;
  const auto display = follower_.display();
  const bool isVirtual = display && display->virtualDisplay;
  state.enabled = isVirtual;
  if (wanted && !isVirtual) state.reason = "This computer could not make a display.";
  send(ControlMessage::virtualDisplay(state));
}

void StreamingSession::setVideoPaused(bool paused) {
  VZ_ON_SEQUENCE(sequence_);
  bool old;
  std::optional<Viewport> viewport;
  {
    std::lock_guard g(lock_);
    old = videoPaused_;
    viewport = settings_.viewport;
    videoPaused_ = paused;
  }
  if (paused == old) return;
  if (paused) {
    video_.pause();
    hostLog("session: video paused by the client; capture and encoding stopped");
  } else {
    if (!viewport) return;
    hostLog("session: video resumed by the client");
    restart();
  }
  updated();
}

}  // namespace vzhost
