#include "app/client/ui/ViewGestures.h"

#include <algorithm>

#include "app/client/controls/SessionGeometry.h"
#include "base/ThreadRole.h"

namespace vzclient {

using namespace zuzoze;
namespace G = SessionGeometry;

void ViewGestures::magnify(double m, Point p, GesturePhase phase) {
  const bool captured = needs_.facts.captured();
  const Rect r = needs_.facts.videoRect();
  if (!captured && !r.contains(p)) return;
  if (session_.picture().pinchMagnifies()) {
    if (phase == GesturePhase::ended) return;
    const Point f = G::fractions(p, r);
    const double fx = captured ? 0.5 : std::clamp(f.x, 0.0, 1.0);
    const double fy = captured ? 0.5 : std::clamp(f.y, 0.0, 1.0);
    session_.picture().setZoom(session_.picture().zoom().pinched(1 + m, fx, fy));
    if (!captured) session_.picture().follow(f.x, f.y);
    needs_.magnified();
    return;
  }
  session_.core().send(ControlMessage::gesture(GestureEvent{GestureEvent::Kind::zoom, m, phase}));
}

void ViewGestures::handle(const QNativeGestureEvent& e) {
  const Point at{e.position().x(), e.position().y()};
  switch (e.gestureType()) {
    case Qt::ZoomNativeGesture:
      magnify(e.value(), at, pinching_ ? GesturePhase::changed : GesturePhase::began);
      pinching_ = true;
      break;
    case Qt::PanNativeGesture:
    case Qt::SwipeNativeGesture: {
      if (!session_.input().swipesToHost() || !needs_.swipesAllowed() || e.fingerCount() < 3) {
        endSwipe();
        break;
      }
      if (!swipe_) swipe_ = Swipe{int(e.fingerCount()), {}};
      // The surface's y grows upwards, the event's downwards.
      swipe_->offset.x += e.delta().x();
      swipe_->offset.y -= e.delta().y();
      for (auto& a : touches_.moved(swipe_->fingers, swipe_->offset)) session_.input().swipe(a);
      break;
    }
    case Qt::EndNativeGesture:
      if (pinching_ && !session_.picture().pinchMagnifies()) magnify(0, at, GesturePhase::ended);
      pinching_ = false;
      endSwipe();
      break;
    default: break;
  }
}

void ViewGestures::endSwipe() {
  VZ_MAIN_THREAD();
  const bool wasSwiping = swipe_.has_value();
  swipe_.reset();
  auto actions = touches_.end();
  if (!wasSwiping && actions.empty()) return;
  for (auto& a : actions) session_.input().swipe(a);
}

}  // namespace vzclient
