#include "app/host/session/SessionStream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/host/common/HostLog.h"
#include "app/host/common/MainActor.h"
#include "app/host/session/DisplayFollower.h"
#include "app/host/session/SessionServices.h"
#include "app/host/capture/TestPatternSource.h"
#include "base/ThreadRole.h"

namespace vzhost {

using namespace zuzoze;

SessionStream::SessionStream(HostOptions options, Environment environment, CaptureSourceKind kind,
                             std::shared_ptr<InputInjector> injector, VideoStream& video, DisplayFollower& follower,
                             SessionServices& services, StreamSequence& sequence, StreamOwner& owner)
    : options_(std::move(options)),
      env_(std::move(environment)),
      injector_(std::move(injector)),
      video_(video),
      follower_(follower),
      services_(services),
      sequence_(sequence),
      owner_(owner),
      sourceKind_(kind) {
  settings_.hostFPS = options_.fps;
}

CaptureSourceKind SessionStream::sourceKind() const {
  std::lock_guard g(lock_);
  return sourceKind_;
}

bool SessionStream::videoPaused() const {
  std::lock_guard g(lock_);
  return videoPaused_;
}

bool SessionStream::dataSaver() const {
  std::lock_guard g(lock_);
  return settings_.dataSaver;
}

bool SessionStream::streaming() const {
  std::lock_guard g(lock_);
  return settings_.viewport && !videoPaused_;
}

void SessionStream::forgetRegion() {
  std::lock_guard g(lock_);
  settings_.region.reset();
}

void SessionStream::switchSource(CaptureSourceKind kind) {
  {
    std::lock_guard g(lock_);
    if (kind == sourceKind_) return;
    sourceKind_ = kind;
  }
  // Asked on the main actor, which a restart itself visits: queued, never waited for.
  std::weak_ptr<void> weak = owner_.keep();
  sequence_.post([this, weak] {
    if (auto held = weak.lock()) restart();
  });
}

std::optional<int> SessionStream::maximumFPS(const HostDisplay& display) {
  if (!display.refreshRate) return std::nullopt;
  return std::max(1, *display.refreshRate);
}

void SessionStream::announceStream() {
  if (auto stream = video_.stream()) owner_.send(ControlMessage::streamChanged(*stream));
}

void SessionStream::resetCursor() {
  auto held = owner_.keep();
  MainActor::call([this, held] { services_.forgetCursor(); });
}

bool SessionStream::restart() {
  VZ_ON_SEQUENCE(sequence_);
  std::optional<Viewport> viewport;
  {
    std::lock_guard g(lock_);
    viewport = settings_.viewport;
    if (!viewport || videoPaused_) return false;
  }
  start(*viewport);
  announceStream();
  resetCursor();
  return true;
}

// ---------------------------------------------------------------------------------------------
// The capture source

void SessionStream::start(const Viewport& viewport) {
  VZ_ON_SEQUENCE(sequence_);
  video_.stopSource();
  CaptureSourceKind kind;
  bool hdr, fullChroma, virtualWanted;
  int refresh;
  {
    std::lock_guard g(lock_);
    kind = sourceKind_;
    hdr = settings_.hdr();
    fullChroma = settings_.fullChroma();
    virtualWanted = settings_.virtualWanted;
    refresh = settings_.refresh();
  }
  const auto choiceKind = options_.testDisplays >= 1 ? CaptureSourceKind::testPattern : kind;
  const auto chosen = follower_.chooseDisplay(choiceKind, viewport, virtualWanted, refresh);
  const std::uint32_t displayID = chosen ? chosen->id : follower_.mainDisplayID();
  const Rect patternFrame = chosen ? chosen->frame : follower_.mainDisplayBounds();

  const bool display = options_.testDisplays < 1 && kind == CaptureSourceKind::display;
  std::shared_ptr<CaptureSource> source;
  if (display) {
    source = env_.displays->source(displayID, hdr, fullChroma);
    // The capture sees its display change before any look at the displays would.
    std::weak_ptr<void> weak = owner_.keep();
    source->onDisplayChange([this, weak] {
      MainActor::queue([this, weak] {
        if (const auto held = weak.lock()) follower_.lookAtScreens();
      });
    });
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
  if (chosen) injector_->setDesktop(chosen->frame, chosen->pixelSize);
  else injector_->setDesktop(source->desktopFrame());
  std::string line = "session: streaming " + source->name();
  if (chosen) line += " (" + chosen->name + ")";
  line += " at " + std::to_string(stream->width) + "x" + std::to_string(stream->height) + " px, " +
          std::to_string(stream->fps) + " fps";
  if (source->hdr()) line += ", HDR";
  hostLog(line);
}

void SessionStream::awaitApproval(std::shared_ptr<CaptureSource> source) {
  {
    std::lock_guard g(lock_);
    if (std::exchange(approvalAwaited_, true)) return;
  }
  std::weak_ptr<void> weak = owner_.keep();
  // Short rounds: a session that ends is let go within one, whatever the dialog does. The waiter
  // holds no session while it waits, and the session joins it, so the capture goes first.
  std::thread waiter([this, weak, ending = owner_.ending(), source = std::move(source)]() mutable {
    while (!*ending && !source->awaitApproval(std::chrono::milliseconds(500))) continue;
    const std::string outcome = source->approvalOutcome();
    source.reset();
    if (*ending) return;
    const auto held = weak.lock();
    if (!held) return;
    {
      std::lock_guard g(lock_);
      approvalAwaited_ = false;
    }
    hostLog("session: " + outcome + "; starting the stream again");
    sequence_.post([this, weak] {
      if (const auto session = weak.lock()) restart();
    });
  });
  owner_.adopt(std::move(waiter));
}

// ---------------------------------------------------------------------------------------------
// Restarts

void SessionStream::logStreamNow(const StreamDescription& stream) {
  hostLog("session: stream now " + std::to_string(stream.width) + "x" + std::to_string(stream.height) + " px at " +
          std::to_string(stream.bitrate / 1000) + " kbps");
}

void SessionStream::configure(const Viewport& viewport, bool announce) {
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
      owner_.send(ControlMessage::streamChanged(*now));
    }
  }
  resetCursor();
}

void SessionStream::restartForVirtualDisplay(const Viewport& viewport) {
  VZ_ON_SEQUENCE(sequence_);
  {
    std::lock_guard g(lock_);
    settings_.viewport = viewport;
    settings_.region.reset();
  }
  if (restart()) follower_.sendDisplays();
}

void SessionStream::restartStream(const std::string& change, const std::function<bool()>& apply) {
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

void SessionStream::setRegion(const StreamRegion& asked) {
  VZ_ON_SEQUENCE(sequence_);
  const auto region = asked.normalized();
  VideoStream::Plan plan;
  {
    std::lock_guard g(lock_);
    settings_.region = region;
    if (!settings_.viewport || videoPaused_) return;
    plan = settings_.plan();
  }
  if (!video_.setRegion(plan, env_.clock->wallMicros())) return;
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
  owner_.send(ControlMessage::streamChanged(*stream));
}

void SessionStream::setQuality(const StreamQuality& quality) {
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
    video_.setRequestedBitrate(quality.bitrate, env_.clock->uptime());
  }
  const auto stream = video_.stream();
  if (!stream) return;
  if (changed && !saver) logStreamNow(*stream);
  owner_.send(ControlMessage::streamChanged(*stream));
}

void SessionStream::setDataSaver(bool on) {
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

void SessionStream::setVirtualDisplay(bool wanted) {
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
  if (wanted && !isVirtual) {
    const auto trouble = follower_.madeTrouble();
    state.reason = trouble.empty() ? "This computer could not make a display." : trouble;
  }
  owner_.send(ControlMessage::virtualDisplay(state));
}

void SessionStream::setVideoPaused(bool paused) {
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
  owner_.changed();
}

void SessionStream::setViewport(const Viewport& viewport) {
  VZ_ON_SEQUENCE(sequence_);
  bool wanted;
  {
    std::lock_guard g(lock_);
    wanted = settings_.virtualWanted;
  }
  wanted ? restartForVirtualDisplay(viewport) : configure(viewport, true);
}

void SessionStream::setFrameRate(int fps) {
  restartStream("frame rate " + std::to_string(fps) + " fps", [this, fps] { return settings_.setFrameRate(fps); });
}

void SessionStream::setHdr(bool on) {
  // The wish is kept for a source that can be HDR; the stream restarts only for one.
  const auto source = video_.source();
  const bool capable = source && source->canBeHdr();
  restartStream(std::string("HDR ") + (on ? "on" : "off"),
                [this, on, capable] { return settings_.setHdr(on, capable); });
}

void SessionStream::setFullChroma(bool on) {
  restartStream(std::string("4:4:4 ") + (on ? "on" : "off"), [this, on] { return settings_.setFullChroma(on); });
}

}  // namespace vzhost
