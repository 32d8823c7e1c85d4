// The stream: sizing and encoders, the capture source and its display, the display list,
// restarts, and the client's stream requests.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "app/host/CursorTracker.h"
#include "app/host/HostLog.h"
#include "app/host/HostWindows.h"
#include "app/host/MainActor.h"
#include "app/host/StreamingSession.h"
#include "app/host/TestPatternSource.h"
#include "kit/media/StreamSizing.h"
#include "kit/protocol/Feature.h"

namespace vzhost {

using namespace zuzoze;

namespace {
constexpr int unknownMaxFPS = 120;
}

std::optional<int> StreamingSession::maximumFPS(const HostDisplay& display) {
  if (!display.refreshRate) return std::nullopt;
  return std::max(1, *display.refreshRate);
}

std::vector<HostDisplay> StreamingSession::listDisplays() {
  const int n = options_.testDisplays;
  return MainActor::call<std::vector<HostDisplay>>([this, n] { return env_.listDisplays(n); }, {});
}

std::uint32_t StreamingSession::mainDisplayID() {
  const auto displays = env_.listDisplays(0);
  for (const auto& d : displays)
    if (d.primary) return d.id;
  return displays.empty() ? 0 : displays.front().id;
}

Rect StreamingSession::mainDisplayBounds() {
  const auto displays = env_.listDisplays(0);
  for (const auto& d : displays)
    if (d.primary) return d.frame;
  if (!displays.empty()) return displays.front().frame;
  return Rect{0, 0, 1920, 1080};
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
  const auto chosen = chooseDisplay(choiceKind, viewport);
  bool hdr, fullChroma;
  {
    std::lock_guard g(lock_);
    hdr = hdrWanted_ && !dataSaver_;
    fullChroma = fullChromaWanted_ && !dataSaver_;
  }
  const std::uint32_t displayID = chosen ? chosen->id : mainDisplayID();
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
  injector_->setDesktop(source->desktopFrame());
  std::string line = "session: streaming " + source->name();
  if (chosen) line += " (" + chosen->name + ")";
  line += " at " + std::to_string(w) + "x" + std::to_string(h) + " px, " + std::to_string(rate) + " fps";
  if (source->hdr()) line += ", HDR";
  hostLog(line);
}

std::optional<HostDisplay> StreamingSession::chooseDisplay(CaptureSourceKind kind, const Viewport& viewport) {
  std::optional<std::uint32_t> extra;
  {
    std::lock_guard g(lock_);
    extra = extraDisplay_;
  }
  if (extra) {
    const auto list = listDisplays();
    std::lock_guard g(lock_);
    display_.reset();
    for (const auto& d : list)
      if (d.id == *extra) {
        display_ = d;
        break;
      }
    return display_;
  }
  const int n = options_.testDisplays;
  std::optional<std::uint32_t> made;
  if (n < 1) {
    if (kind == CaptureSourceKind::display && prepareDisplay) {
      bool wanted;
      int fps;
      {
        std::lock_guard g(lock_);
        wanted = virtualWanted_;
        fps = std::min(requestedFPS_.value_or(options_.fps), unknownMaxFPS);
      }
      auto self = shared_from_this();
      made = MainActor::call<std::optional<std::uint32_t>>(
          [self, viewport, wanted, fps] { return self->prepareDisplay(viewport, wanted, fps); }, std::nullopt);
    }
  } else {
    bool wanted;
    {
      std::lock_guard g(lock_);
      wanted = virtualWanted_;
    }
    MainActor::call([wanted, viewport] {
      if (wanted)
        DisplayCatalog::testVirtual = viewport;
      else
        DisplayCatalog::testVirtual.reset();
    });
    if (wanted) made = 9100;
  }
  auto list = listDisplays();
  if (made) {
    auto self = shared_from_this();
    const bool settles = n == 0 && settleDisplay;
    auto listed = [&] { return std::any_of(list.begin(), list.end(), [&](const HostDisplay& d) { return d.id == *made; }); };
    // Asked on the first listing and after each re-listing but the last: the 30th ends the wait.
    for (int relist = 0;;) {
      const bool isListed = listed();
      bool settled = true;
      if (settles) settled = MainActor::call<bool>([self] { return self->settleDisplay(); }, true);
      if (isListed && settled) break;
      env_.sleep(std::chrono::milliseconds(100));
      list = listDisplays();
      if (++relist >= 30) break;
    }
    if (!listed()) {
      hostLog("session: the display made (" + std::to_string(*made) + ") is not listed");
      made.reset();
    }
  }
  auto find = [&](std::uint32_t id) -> std::optional<HostDisplay> {
    for (const auto& d : list)
      if (d.id == id) return d;
    return std::nullopt;
  };
  std::lock_guard g(lock_);
  if (display_) {
    if (auto same = find(display_->id)) {
      if (!made || *made == display_->id) {
        display_ = same;
        return display_;
      }
    }
  }
  if (made && display_ && !display_->virtualDisplay) displayBeforeVirtual_ = display_->id;
  std::optional<HostDisplay> result;
  if (made) result = find(*made);
  if (!result && !made && displayBeforeVirtual_) result = find(*displayBeforeVirtual_);
  if (!result && options_.displayID) result = find(*options_.displayID);
  if (!result)
    for (const auto& d : list)
      if (d.primary) {
        result = d;
        break;
      }
  if (!result && !list.empty()) result = list.front();
  display_ = result;
  return result;
}

// ---------------------------------------------------------------------------------------------
// Displays

void StreamingSession::switchDisplay(std::uint32_t id, bool movePointer, bool after) {
  const auto list = listDisplays();
  auto it = std::find_if(list.begin(), list.end(), [&](const HostDisplay& d) { return d.id == id; });
  if (it == list.end()) {
    hostLog("session: display " + std::to_string(id) + " is not there");
    return sendDisplays();
  }
  const HostDisplay entry = *it;
  bool taken = false;
  {
    std::lock_guard g(lock_);
    if (!switchingDisplay_ && (!display_ || display_->id != id)) {
      taken = true;
      switchingDisplay_ = true;
      display_ = entry;
      region_.reset();
    }
  }
  if (!taken) return sendDisplays();
  std::string suffix = after ? ", following the window in use" : movePointer ? "" : ", following the pointer";
  hostLog("session: display " + entry.name + " (" + std::to_string(id) + ")" + suffix);
  restart();
  {
    std::lock_guard g(lock_);
    switchingDisplay_ = false;
  }
  if (movePointer) injector_->warpPointer(Point{entry.frame.midX(), entry.frame.midY()});
  sendDisplays();
}

void StreamingSession::sendDisplays() {
  if (!negotiated(Feature::displays)) return;
  const auto list = listDisplays();
  std::optional<std::uint32_t> current;
  {
    std::lock_guard g(lock_);
    if (display_) current = display_->id;
  }
  if (!current)
    for (const auto& d : list)
      if (d.primary) {
        current = d.id;
        break;
      }
  if (!current) return;
  if (!options_.noFollowPointer) {
    std::vector<Rect> frames;
    for (const auto& d : list) frames.push_back(d.frame);
    injector_->setFollowDisplays(std::move(frames));
  }
  DisplayList message;
  message.current = *current;
  for (const auto& d : list) {
    DisplayInfo info;
    info.id = d.id;
    info.name = d.name;
    info.x = d.frame.minX();
    info.y = d.frame.minY();
    info.width = d.frame.width;
    info.height = d.frame.height;
    info.primary = d.primary;
    if (d.virtualDisplay) info.virtualDisplay = true;
    message.displays.push_back(std::move(info));
  }
  send(ControlMessage::displays(message));
}

void StreamingSession::watchScreens() {
  if (screenObserver_) return;
  // X11 has no application notification for screen changes: the catalogue is compared every
  // two seconds and a change runs displaysChanged once.
  screensSeen_ = env_.listDisplays(options_.testDisplays);
  screenObserver_ = std::make_unique<QTimer>();
  screenObserver_->setInterval(2000);
  std::weak_ptr<StreamingSession> weak = weak_from_this();
  QObject::connect(screenObserver_.get(), &QTimer::timeout, [weak] {
    auto self = weak.lock();
    if (!self) return;
    auto now = self->env_.listDisplays(self->options_.testDisplays);
    if (now == self->screensSeen_) return;
    self->screensSeen_ = std::move(now);
    self->spawn([](std::shared_ptr<StreamingSession> s) { s->displaysChanged(); });
  });
  screenObserver_->start();
}

void StreamingSession::displaysChanged() {
  const auto list = listDisplays();
  auto listed = [&](std::uint32_t id) {
    return std::any_of(list.begin(), list.end(), [&](const HostDisplay& d) { return d.id == id; });
  };
  std::optional<std::uint32_t> extra;
  bool lost = false, streaming;
  {
    std::lock_guard g(lock_);
    extra = extraDisplay_;
    if (!extra && display_ && !listed(display_->id)) {
      display_.reset();
      region_.reset();
      lost = true;
    }
    streaming = viewport_ && !videoPaused_;
  }
  const auto source = video_.source();
  if (extra && !listed(*extra)) {
    hostLog("session: the display of this extra session (" + std::to_string(*extra) + ") is gone");
    return close("the display is no longer there");
  }
  if (lost && streaming) {
    hostLog("session: the streamed display is gone; streaming the main display");
    restart();
    return sendDisplays();
  }
  if (source) {
    // The capture follows its display; a new size of it needs a stream of the new shape.
    const auto frame = source->desktopFrame();
    const auto stream = video_.stream();
    if (stream && streaming && frame.width > 0 &&
        (stream->desktopWidth != frame.width || stream->desktopHeight != frame.height)) {
      hostLog("session: the streamed display is now " + std::to_string(int(frame.width)) + "x" +
              std::to_string(int(frame.height)) + "; restarting the stream");
      restart();
      return sendDisplays();
    }
    injector_->setDesktop(frame);
  }
  sendDisplays();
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
  if (restart()) sendDisplays();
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
  {
    std::lock_guard g(lock_);
    const bool isVirtual = display_ && display_->virtualDisplay;
    state.enabled = isVirtual;
    if (wanted && !isVirtual) state.reason = "This computer could not make a display.";
  }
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

void StreamingSession::noteInput() {
  if (options_.noFollowFocus) return;
  {
    std::lock_guard g(lock_);
    if (features_.count(std::string(Feature::displays)) == 0 || extraDisplay_) return;
    lastKeyOrClick_ = now();
    if (focusTaskRunning_) return;
    focusTaskRunning_ = true;
  }
  // The focused window is asked on the main actor: by the focus task, never by the receive loop.
  spawn([](std::shared_ptr<StreamingSession> self) {
    const auto displays = self->listDisplays();
    const bool test = self->options_.testDisplays > 0;
    const auto focused = MainActor::call<std::optional<FocusFollow::Focus>>(
        [&displays, test] { return HostWindows::focused(displays, test); }, std::nullopt);
    {
      std::lock_guard g(self->lock_);
      self->focusFollow_.settle(focused);
    }
    self->watchFocus();
  });
}

}  // namespace vzhost
