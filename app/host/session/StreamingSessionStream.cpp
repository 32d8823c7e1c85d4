// The stream: sizing and encoders, the capture source on the display chosen, restarts, and
// the client's stream requests.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/host/capture/CursorTracker.h"
#include "app/host/common/HostLog.h"
#include "app/host/common/MainActor.h"
#include "app/host/session/StreamingSession.h"
#include "app/host/capture/TestPatternSource.h"
#include "kit/media/StreamSizing.h"

namespace vzhost {

using namespace zuzoze;

namespace {
constexpr int unknownMaxFPS = 120;
}

std::optional<int> StreamingSession::maximumFPS(const HostDisplay& display) {
  if (!display.refreshRate) return std::nullopt;
  return std::max(1, *display.refreshRate);
}

// ---------------------------------------------------------------------------------------------
// Sizing and encoders

std::pair<int, int> StreamingSession::streamSize(const Viewport& viewport, CaptureSource& source) {
  bool saver;
  std::optional<StreamRegion> region;
  std::optional<double> scale;
  {
    std::lock_guard g(lock_);
    saver = dataSaver_;
    region = region_;
    scale = quality_.scale;
  }
  std::optional<double> aspect = source.contentAspect();
  // Never more pixels than the source has, with or without a region: a capture cannot render
  // finer than the display's mode, so a larger stream would only upscale.
  std::optional<std::pair<double, double>> sourcePixels;
  if (auto px = source.contentPixels()) sourcePixels = std::make_pair(px->width, px->height);
  if (region) {
    const double base = aspect.value_or(double(viewport.width) / double(std::max<std::int64_t>(viewport.height, 1)));
    aspect = region->width * base / region->height;
    if (sourcePixels) sourcePixels = std::make_pair(region->width * sourcePixels->first, region->height * sourcePixels->second);
  }
  const auto size = StreamSizing::streamSize({viewport.width, viewport.height}, aspect,
                                             saver ? DataSaver::maxPixels : StreamSizing::maxPixels,
                                             saver ? DataSaver::scale : scale.value_or(1.0), sourcePixels);
  return {static_cast<int>(size.width), static_cast<int>(size.height)};
}

std::optional<std::pair<int, int>> StreamingSession::makeEncoder(const Viewport& viewport,
                                                                 const std::shared_ptr<CaptureSource>& source) {
  const auto [width, height] = streamSize(viewport, *source);
  const bool fullChroma = source->fullChroma();
  VideoStream::Plan plan;
  plan.width = width;
  plan.height = height;
  {
    std::lock_guard g(lock_);
    plan.fps = std::min(displayMaxFPS_.value_or(unknownMaxFPS), requestedFPS_.value_or(options_.fps));
    if (dataSaver_)
      plan.fps = std::min<int>(plan.fps, DataSaver::maxFPS);
    else
      plan.requestedBitrate = quality_.bitrate;
    plan.bitsPerPixel = dataSaver_ ? DataSaver::bitsPerPixel : (fullChroma ? 0.12 : 0.08);
    plan.minimumBitrate = dataSaver_ ? DataSaver::minimumBitrate : 1'000'000;
    plan.region = region_;
  }
  if (!video_.makeEncoder(plan, source)) return std::nullopt;
  return std::make_pair(width, height);
}

void StreamingSession::announceStream() {
  if (auto stream = video_.stream()) send(ControlMessage::streamChanged(*stream));
}

void StreamingSession::resetCursor() {
  auto self = shared_from_this();
  MainActor::call([self] {
    if (self->cursorTracker_) self->cursorTracker_->forget();
  });
}

bool StreamingSession::restart() {
  CaptureSourceKind kind;
  std::optional<Viewport> viewport;
  {
    std::lock_guard g(lock_);
    kind = sourceKind_;
    viewport = viewport_;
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
  if (auto previous = video_.takeSource()) previous->stop();
  const auto choiceKind = options_.testDisplays >= 1 ? CaptureSourceKind::testPattern : kind;
  bool hdr, fullChroma, virtualWanted;
  int refresh;
  {
    std::lock_guard g(lock_);
    hdr = hdrWanted_ && !dataSaver_;
    fullChroma = fullChromaWanted_ && !dataSaver_;
    virtualWanted = virtualWanted_;
    refresh = std::min(requestedFPS_.value_or(options_.fps), unknownMaxFPS);
  }
  const auto chosen = follower_.chooseDisplay(choiceKind, viewport, virtualWanted, refresh);
  const std::uint32_t displayID = chosen ? chosen->id : follower_.mainDisplayID();
  const Rect patternFrame = chosen ? chosen->frame : mainDisplayBounds();

  std::weak_ptr<StreamingSession> weak = weak_from_this();
  auto handler = [weak](const CapturedFrame& frame) {
    if (auto self = weak.lock()) self->video_.captured(frame);
  };
  const bool display = options_.testDisplays < 1 && kind == CaptureSourceKind::display;
  std::shared_ptr<CaptureSource> source;
  if (display) {
    source = env_.displaySource(displayID, hdr, fullChroma);
  } else {
    std::optional<std::string> label;
    if (options_.testDisplays >= 1 && chosen) label = chosen->name;
    source = std::make_shared<TestPatternSource>(patternFrame, label, hdr, fullChroma);
  }
  int rate;
  std::optional<StreamRegion> region;
  {
    std::lock_guard g(lock_);
    viewport_ = viewport;
    displayMaxFPS_ = display && chosen ? maximumFPS(*chosen) : std::nullopt;
    const int f = std::min(requestedFPS_.value_or(options_.fps), displayMaxFPS_.value_or(unknownMaxFPS));
    rate = dataSaver_ ? std::min<int>(f, DataSaver::maxFPS) : f;
    region = region_;
  }
  auto size = makeEncoder(viewport, source);
  if (!size) return;
  auto [w, h] = *size;
  try {
    if (region) source->setRegion(region, w, h);
    source->start(w, h, rate, handler);
  } catch (const std::exception& e) {
    hostLog(std::string("session: ") + (display ? "display" : "test-pattern") + " capture failed: " + e.what() +
            "; using the test pattern");
    source = std::make_shared<TestPatternSource>(patternFrame, std::nullopt, false, false);
    size = makeEncoder(viewport, source);
    if (!size) return;
    std::tie(w, h) = *size;
    try {
      if (region) source->setRegion(region, w, h);
    } catch (...) {
    }
    try {
      source->start(w, h, rate, handler);
    } catch (...) {
    }
  }
  video_.setSource(source);
  // The pointer maps onto the display as the catalogue has it, the one owner of its geometry.
  injector_->setDesktop(chosen ? chosen->frame : source->desktopFrame());
  std::string line = "session: streaming " + source->name();
  if (chosen) line += " (" + chosen->name + ")";
  line += " at " + std::to_string(w) + "x" + std::to_string(h) + " px, " + std::to_string(rate) + " fps";
  if (source->hdr()) line += ", HDR";
  hostLog(line);
}

// ---------------------------------------------------------------------------------------------
// Restarts

void StreamingSession::logStreamNow(const StreamDescription& stream) {
  hostLog("session: stream now " + std::to_string(stream.width) + "x" + std::to_string(stream.height) + " px at " +
          std::to_string(stream.bitrate / 1000) + " kbps");
}

void StreamingSession::configure(const Viewport& viewport, bool announce) {
  {
    std::lock_guard g(lock_);
    viewport_ = viewport;
  }
  const auto source = video_.source();
  if (!source) return;
  const auto stream = video_.stream();
  const auto [w, h] = streamSize(viewport, *source);
  if (stream && stream->width == w && stream->height == h) return video_.requestKeyframe();
  if (!makeEncoder(viewport, source)) return;
  try {
    source->resize(w, h);
  } catch (const std::exception& e) {
    hostLog(std::string("session: resize failed: ") + e.what());
  }
  if (announce) {
    if (const auto now = video_.stream()) {
      logStreamNow(*now);
      send(ControlMessage::streamChanged(*now));
    }
  }
  resetCursor();
}

void StreamingSession::restartForVirtualDisplay(const Viewport& viewport) {
  {
    std::lock_guard g(lock_);
    viewport_ = viewport;
    region_.reset();
  }
  if (restart()) follower_.sendDisplays();
}

void StreamingSession::restartStream(const std::string& change, const std::function<bool()>& apply) {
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
  const auto region = asked.normalized();
  std::optional<Viewport> viewport;
  {
    std::lock_guard g(lock_);
    region_ = region;
    viewport = viewport_;
    if (!viewport || videoPaused_) return;
  }
  const auto source = video_.source();
  if (!source) return;
  auto stream = video_.stream();
  const auto [w, h] = streamSize(*viewport, *source);
  if (stream && stream->width == w && stream->height == h) {
    try {
      source->setRegion(region, w, h);
      video_.regionTaken(region);
    } catch (const std::exception& e) {
      hostLog(std::string("session: region failed: ") + e.what());
    }
  } else {
    if (!makeEncoder(*viewport, source)) return;
    try {
      source->setRegion(region, w, h);
    } catch (const std::exception& e) {
      hostLog(std::string("session: region failed: ") + e.what());
    }
  }
  video_.discardBefore(env_.wallMicros());
  stream = video_.stream();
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
  StreamQuality old;
  std::optional<Viewport> viewport;
  bool paused, saver;
  {
    std::lock_guard g(lock_);
    old = quality_;
    viewport = viewport_;
    paused = videoPaused_;
    saver = dataSaver_;
    quality_ = quality;
  }
  const bool scaleChanged = old.scale != quality.scale;
  const bool changed = old.bitrate != quality.bitrate || scaleChanged;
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
  bool old, paused;
  std::shared_ptr<ComputerSound> sound;
  {
    std::lock_guard g(lock_);
    old = dataSaver_;
    paused = videoPaused_;
    dataSaver_ = on;
    sound = sound_;
  }
  if (on == old) return;
  hostLog(std::string("session: data saver ") + (on ? "on" : "off"));
  if (sound) sound->setBitrate(on ? 32000 : 96000);
  if (!paused && !restart()) announceStream();
}

void StreamingSession::setVirtualDisplay(bool wanted) {
  bool old;
  std::optional<Viewport> viewport;
  {
    std::lock_guard g(lock_);
    old = virtualWanted_;
    viewport = viewport_;
    virtualWanted_ = wanted;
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
  bool old;
  std::optional<Viewport> viewport;
  {
    std::lock_guard g(lock_);
    old = videoPaused_;
    viewport = viewport_;
    videoPaused_ = paused;
  }
  if (paused == old) return;
  auto self = shared_from_this();
  if (paused) {
    video_.pause();
    hostLog("session: video paused by the client; capture and encoding stopped");
  } else {
    if (!viewport) return;
    hostLog("session: video resumed by the client");
    restart();
  }
  MainActor::call([self] {
    if (self->onUpdate) self->onUpdate();
  });
}

}  // namespace vzhost
