#include "app/client/ui/ViewInput.h"

#include <algorithm>

#include "app/client/common/PlimLog.h"
#include "app/client/controls/SessionGeometry.h"
#include "kit/input/Datagram.h"

namespace vzclient {

using namespace zuzoze;
namespace G = SessionGeometry;

void CardKeys::handle(const ViewInputEvent& event) {
  if (auto* k = std::get_if<viewinput::Key>(&event)) {
    if (taken_.count(k->usage)) {
      if (!k->down) taken_.erase(k->usage);
      else cardTakes_(k->usage);  // a repeat goes to the card too
      return;
    }
    if (k->down && cardTakes_(k->usage)) {
      taken_.insert(k->usage);
      return;
    }
  }
  next_.handle(event);
}

void ActivatingClicks::activated(bool byClick) {
  activatedAt_.reset();
  if (byClick) activatedAt_ = now_();
}

void ActivatingClicks::handle(const ViewInputEvent& event) {
  auto* b = std::get_if<viewinput::Button>(&event);
  if (!b) return next_.handle(event);
  const bool activating = activatedAt_ && now_() - *activatedAt_ < activatingClick;
  if (b->down) activatedAt_.reset();
  const bool captured = facts_.captured();
  if (!captured && b->down && (!facts_.windowIsKey() || activating)) {
    kept_.insert(b->button);
    return;
  }
  if (!b->down && kept_.erase(b->button)) return;
  if (!captured && !facts_.windowIsKey()) {
    // Ends the press the host has, but moves the host's pointer no more.
    if (b->down) return;
    auto release = *b;
    release.placed = false;
    return next_.handle(release);
  }
  next_.handle(event);
}

void EdgePush::handle(const ViewInputEvent& event) {
  auto* m = std::get_if<viewinput::Move>(&event);
  if (!m) return next_.handle(event);
  std::optional<std::pair<int, int>> push;
  if (auto screen = needs_.screen())
    push = G::pushPastEdge(m->dx, m->dy, m->onScreen, *screen, m->at, facts_.videoRect());
  if (!push) {
    if (m->drag || m->inside) next_.handle(event);
    return;
  }
  auto [dx, dy] = *push;
  if (!push_ || now_() - push_->at > 1.0) {
    const char* side = dy < 0 ? "top" : dy > 0 ? "bottom" : dx < 0 ? "left" : "right";
    PlimLog::line(std::string("mouse: pushed past the ") + side + " edge of the screen");
  }
  push_ = Push{dx, dy, now_()};
  needs_.pointed(m->at);
  next_.handle(viewinput::Push{m->dx, m->dy});
}

void EdgePush::displayChanged(std::optional<Point> lastMouse) {
  if (!push_ || now_() - push_->at >= 1.0 || facts_.captured()) return;
  const std::pair push{push_->dx, push_->dy};
  push_.reset();
  needs_.warp(G::afterPush(push, lastMouse, facts_.videoRect()));
}

void GameCapture::handle(const ViewInputEvent& event) {
  const bool captured = facts_.captured();
  next_.handle(event);
  if (captured) return;
  if (auto* m = std::get_if<viewinput::Move>(&event)) confirm(m->at, m->time, false);
  else if (auto* b = std::get_if<viewinput::Button>(&event); b && b->down && b->placed) confirm(b->at, b->time, true);
}

void GameCapture::confirm(Point at, double time, bool now) {
  if (!armed_ || hostCursorVisible_ || facts_.captured() || !facts_.windowIsKey() || !facts_.videoRect().contains(at) ||
      needs_.overlayShown())
    return;
  if (!now) {
    if (!since_) {
      since_ = time;
      return;
    }
    if (time - *since_ < 0.2 - 1e-9) return;  // event times are whole milliseconds
  }
  disarm();
  needs_.capture();
}

void GameCapture::hostCursor(bool visible, bool viewLeft) {
  const bool changed = visible != hostCursorVisible_;
  hostCursorVisible_ = visible;
  if (!changed || !session_.input().captureForGames() || viewLeft) return;
  if (!visible && !facts_.captured()) {
    armed_ = true, since_.reset();
    PlimLog::line("mouse: the host hid its pointer on this display; captured for the game once the mouse moves");
  } else if (visible) {
    disarm();
    if (facts_.captured() && needs_.capturedForGame()) needs_.release();
  }
}

void GameCapture::displayChanged() {
  disarm();
  hostCursorVisible_ = true;
}

void PinchMagnifier::handle(const ViewInputEvent& event) {
  auto* p = std::get_if<viewinput::Pinch>(&event);
  if (!p) return next_.handle(event);
  const bool captured = facts_.captured();
  const Rect r = facts_.videoRect();
  if (!captured && !r.contains(p->at)) return;
  if (!picture_.pinchMagnifies()) return next_.handle(event);
  if (p->phase == GesturePhase::ended) return;
  const Point f = G::fractions(p->at, r);
  const double fx = captured ? 0.5 : std::clamp(f.x, 0.0, 1.0);
  const double fy = captured ? 0.5 : std::clamp(f.y, 0.0, 1.0);
  picture_.setZoom(picture_.zoom().pinched(1 + p->magnification, fx, fy));
  if (!captured) picture_.follow(f.x, f.y);
  magnified_();
}

void ToSession::handle(const ViewInputEvent& event) {
  if (auto* k = std::get_if<viewinput::Key>(&event)) {
    if (auto command = session_.input().key(k->usage, k->down)) command_(*command);
  } else if (auto* m = std::get_if<viewinput::Move>(&event)) {
    const Rect r = facts_.videoRect();
    session_.core().sendDatagram(datagram::PointerAbsolute{G::normalized(m->at, r)});
    const auto f = G::fractions(m->at, r);
    session_.picture().follow(f.x, f.y);
    pointed_(m->at);
  } else if (auto* motion = std::get_if<viewinput::Motion>(&event)) {
    session_.input().mouseMoved(motion->dx, motion->dy);
  } else if (auto* b = std::get_if<viewinput::Button>(&event)) {
    const int count = b->down ? clicks_.press(b->at.x, b->at.y, b->time) : clicks_.count();
    if (!facts_.captured() && b->placed) {
      const Rect r = facts_.videoRect();
      if (b->down && !r.contains(b->at)) return;
      session_.core().sendDatagram(datagram::PointerAbsolute{G::normalized(b->at, r)});
    }
    session_.input().button(b->button, b->down, count);
  } else if (auto* push = std::get_if<viewinput::Push>(&event)) {
    session_.core().sendDatagram(datagram::PointerRelative{float(push->dx), float(push->dy)});
  } else if (auto* w = std::get_if<viewinput::Wheel>(&event)) {
    if (facts_.captured() || facts_.videoRect().contains(w->at)) session_.input().wheel(w->dx, w->dy);
  } else if (auto* sc = std::get_if<viewinput::Scroll>(&event)) {
    if (!facts_.captured() && !facts_.videoRect().contains(sc->at)) return;
    session_.input().syncModifiers();
    session_.core().sendDatagram(datagram::Scroll{sc->dx, sc->dy, sc->phase, sc->momentum});
  } else if (auto* p = std::get_if<viewinput::Pinch>(&event)) {
    session_.core().send(ControlMessage::gesture(GestureEvent{GestureEvent::Kind::zoom, p->magnification, p->phase}));
  } else if (auto* swipe = std::get_if<viewinput::Swipe>(&event)) {
    session_.input().swipe(swipe->action);
  }
}

}  // namespace vzclient
