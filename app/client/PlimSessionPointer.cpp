// Pointer motion, buttons, wheel, swipes, the viewport, the magnifier with its
// detail region, and the display and window pickers.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/client/PlimLog.h"
#include "app/client/PlimSession.h"
#include "app/client/PlimSettings.h"
#include "app/client/TrackpadTouches.h"
#include "kit/protocol/Feature.h"

namespace vzclient {

using namespace zuzoze;

namespace {

std::int16_t clamp16(double v) { return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0)); }

// Adds `add` to the remainder; the whole parts toward zero, the fractions stay.
std::pair<double, double> takeWhole(std::pair<double, double>& remainder, double x, double y) {
  remainder.first += x;
  remainder.second += y;
  std::pair<double, double> whole{std::trunc(remainder.first), std::trunc(remainder.second)};
  remainder.first -= whole.first;
  remainder.second -= whole.second;
  return whole;
}

std::string swipeText(const SwipeAction& a) {
  switch (a.kind) {
    case SwipeAction::Kind::switchApp: return std::string("switchApp(forward: ") + (a.flag ? "true" : "false") + ")";
    case SwipeAction::Kind::desktop: return std::string("desktop(next: ") + (a.flag ? "true" : "false") + ")";
    case SwipeAction::Kind::taskView: return "taskView";
    case SwipeAction::Kind::showDesktop: return "showDesktop";
    case SwipeAction::Kind::switchAppDone: return "switchAppDone";
  }
  return "";
}

}  // namespace

void PlimSession::setViewport(const Viewport& viewport) {
  if (viewport.width < 64 || viewport.height < 64) return;
  if (viewport == sentViewport_) {
    pendingViewport_.reset();
    return;
  }
  if (pendingViewport_ && pendingViewport_->viewport == viewport) return;
  pendingViewport_ = PendingViewport{viewport, clock_.now()};
}

void PlimSession::mouseMoved(double dx, double dy) {
  if (hostHas(Feature::mouse)) {
    auto [x, y] = takeWhole(motionRemainder_, dx, dy);
    if (x == 0 && y == 0) return;
    sendDatagram(datagram::MouseMotion{clamp16(x), clamp16(y)});
    return;
  }
  sendDatagram(datagram::PointerRelative{static_cast<float>(dx), static_cast<float>(dy)});
}

void PlimSession::button(MouseButton b, bool down, std::int64_t clickCount) {
  if ((b == MouseButton::back || b == MouseButton::forward) && !hostHas(Feature::mouse)) return;
  auto held = std::find(heldButtons_.begin(), heldButtons_.end(), b);
  if (down) {
    if (held != heldButtons_.end()) return;
    heldButtons_.push_back(b);
    swipeKeys_.forget();
    sendKeys(keys_.beforePointer());
  } else {
    if (held == heldButtons_.end()) return;
    heldButtons_.erase(held);
  }
  send(ControlMessage::mouseButton(MouseButtonEvent{b, down, std::max<std::int64_t>(clickCount, 1), keys_.modifiers()}));
}

void PlimSession::wheel(double x, double y) {
  sendKeys(keys_.beforePointer());
  if (hostHas(Feature::mouse)) {
    auto [wx, wy] = takeWhole(wheelRemainder_, x * 120, y * 120);
    if (wx == 0 && wy == 0) return;
    sendDatagram(datagram::Wheel{clamp16(wx), clamp16(wy)});
    return;
  }
  double factor = hostPlatform() == "windows" ? 80 : 40;
  sendDatagram(datagram::Scroll{static_cast<float>(x * factor), static_cast<float>(y * factor), ScrollPhase::none,
                                MomentumPhase::none});
}

void PlimSession::swipe(const SwipeAction& action) {
  PlimLog::line("swipe: " + swipeText(action));
  if (hostPlatform() == "windows") {
    sendKeys(swipeKeys_.keys(action));
    return;
  }
  auto gesture = [this](GestureEvent::Kind kind, double value) {
    send(ControlMessage::gesture(GestureEvent{kind, 0, GesturePhase::began}));
    send(ControlMessage::gesture(GestureEvent{kind, value, GesturePhase::changed}));
    send(ControlMessage::gesture(GestureEvent{kind, 0, GesturePhase::ended}));
  };
  using K = SwipeAction::Kind;
  switch (action.kind) {
    case K::switchApp:
      if (swipeSteppedOnMac_) return;
      swipeSteppedOnMac_ = true;
      gesture(GestureEvent::Kind::swipeHorizontal, action.flag ? 0.5 : -0.5);
      break;
    case K::desktop: gesture(GestureEvent::Kind::swipeHorizontal, action.flag ? -0.5 : 0.5); break;
    case K::taskView: gesture(GestureEvent::Kind::swipeVertical, 0.5); break;
    case K::showDesktop: gesture(GestureEvent::Kind::swipeVertical, -0.5); break;
    case K::switchAppDone: swipeSteppedOnMac_ = false; break;
  }
}

bool PlimSession::swipesToHost() const { return PlimSettings::switchOn("swipesToHost"); }
bool PlimSession::pinchMagnifies() const { return PlimSettings::switchOn("pinchMagnifies"); }
bool PlimSession::captureForGames() const { return PlimSettings::switchOn("captureForGames"); }

void PlimSession::setPinchMagnifies(bool on) {
  UserDefaults::standard().set("pinchMagnifies", on);
  publish();
  if (!on) setZoom(ViewZoom(1, 0, 0));
}

void PlimSession::setSwipesToHost(bool on) {
  UserDefaults::standard().set("swipesToHost", on);
  core_.setNotice(on ? TrackpadTouches::summary() : "Three- and four-finger swipes stay on this computer.");
  publish();
}

void PlimSession::setZoom(const ViewZoom& z) {
  if (z == zoom_) return;
  bool wasOn = zoom_.magnified();
  zoom_ = z;
  publish();
  if (wasOn != z.magnified()) {
    setPreviews(z.magnified() ? std::optional<std::int64_t>(320) : std::nullopt, "navigator");
    if (z.magnified()) {
      char text[48];
      std::snprintf(text, sizeof text, "magnifier: %.1f×", z.scale);
      PlimLog::line(text);
    } else {
      PlimLog::line("magnifier: off");
    }
  }
  regionTask_ = clock_.after(0.18, [this] { requestDetail(); });
}

void PlimSession::follow(double x, double y) {
  if (!zoom_.magnified()) return;
  double span = 1 - 1 / zoom_.scale;
  setZoom(ViewZoom(zoom_.scale, std::clamp(x, 0.0, 1.0) * span, std::clamp(y, 0.0, 1.0) * span));
}

void PlimSession::requestDetail() {
  if (!hostHas(Feature::region) || !stream_) return;
  if (zoom_.served(stream_->region)) return;
  auto region = zoom_.regionToRequest().value_or(StreamRegion::whole);
  if (regionRequested_ == region) return;
  regionRequested_ = region;
  send(ControlMessage::region(region));
  char text[96];
  std::snprintf(text, sizeof text, "magnifier: asked for %.3f,%.3f %.3f×%.3f of the display", region.x, region.y,
                region.width, region.height);
  PlimLog::line(text);
}

void PlimSession::applyPendingRegion(bool force) {
  if (!regionPending_) return;
  if (!force && clock_.secondsSince(regionPending_->since) < 0.3) return;
  shownRegion_ = regionPending_->region;
  regionPending_.reset();
  publish();
}

void PlimSession::select(std::uint32_t display) {
  if (hostHas(Feature::displays)) send(ControlMessage::selectDisplay(display));
}

void PlimSession::stepDisplay(int step) {
  auto list = displaysInOrder();
  const int n = static_cast<int>(list.size());
  if (n < 2) return;
  int index = 0;
  for (int i = 0; i < n; ++i)
    if (list[static_cast<std::size_t>(i)].id == displays_->current) index = i;
  select(list[static_cast<std::size_t>(((index + step) % n + n) % n)].id);
}

void PlimSession::selectWindow(std::uint64_t window) {
  if (hostHas(Feature::windowList)) send(ControlMessage::selectWindow(window));
}

std::optional<std::uint64_t> PlimSession::pickedWindow() const {
  if (windowPick_)
    for (auto& w : windows_)
      if (w.id == *windowPick_) return w.id;
  for (auto& w : windows_)
    if (w.focused.value_or(false)) return w.id;
  if (!windows_.empty()) return windows_.front().id;
  return std::nullopt;
}

void PlimSession::stepWindowPick(int step) {
  if (windows_.empty()) return;
  int index = 0;
  auto picked = pickedWindow();
  for (std::size_t i = 0; i < windows_.size(); ++i)
    if (windows_[i].id == picked) index = static_cast<int>(i);
  index = std::clamp(index + step, 0, static_cast<int>(windows_.size()) - 1);
  windowPick_ = windows_[static_cast<std::size_t>(index)].id;
  publish();
}

}  // namespace vzclient
