#include "app/client/ui/ViewGestures.h"

#include "base/ThreadRole.h"

namespace vzclient {

using namespace zuzoze;

void ViewGestures::handle(const QNativeGestureEvent& e) {
  const Point at{e.position().x(), e.position().y()};
  switch (e.gestureType()) {
    case Qt::ZoomNativeGesture:
      next_.handle(viewinput::Pinch{e.value(), at, pinching_ ? GesturePhase::changed : GesturePhase::began});
      pinching_ = true;
      break;
    case Qt::PanNativeGesture:
    case Qt::SwipeNativeGesture: {
      if (!takesSwipes_() || e.fingerCount() < 3) {
        endSwipe();
        break;
      }
      if (!swipe_) swipe_ = Swipe{int(e.fingerCount()), {}};
      // The surface's y grows upwards, the event's downwards.
      swipe_->offset.x += e.delta().x();
      swipe_->offset.y -= e.delta().y();
      swiped(touches_.moved(swipe_->fingers, swipe_->offset));
      break;
    }
    case Qt::EndNativeGesture:
      if (pinching_) next_.handle(viewinput::Pinch{0, at, GesturePhase::ended});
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
  swiped(actions);
}

void ViewGestures::swiped(const std::vector<SwipeAction>& actions) {
  for (const auto& a : actions) next_.handle(viewinput::Swipe{a});
}

}  // namespace vzclient
