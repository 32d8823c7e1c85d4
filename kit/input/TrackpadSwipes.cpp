#include "kit/input/TrackpadSwipes.h"

#include <algorithm>
#include <cmath>

namespace zuzoze {

void TrackpadSwipes::resetSwipe() {
  last_.clear();
  fingers_ = 0;
  direction_ = Direction::undecided;
  offset_ = {};
  sinceStep_ = 0;
  switching_ = false;
}

std::vector<SwipeAction> TrackpadSwipes::update(const Touches& touches) {
  std::vector<SwipeAction> out;
  const int count = static_cast<int>(touches.size());
  if (count <= 2) {
    if (switching_) out.push_back(SwipeAction::switchAppDone());
    resetSwipe();
    return out;
  }
  if (fingers_ == 0) {
    fingers_ = count;
    last_ = touches;
    return out;
  }
  const Vector m = centroidDelta(touches, last_);
  last_ = touches;
  switch (direction_) {
    case Direction::done:
      return out;
    case Direction::horizontal:
      offset_.dx += m.dx;
      sinceStep_ += m.dx;
      break;
    case Direction::vertical:
      offset_.dy += m.dy;
      break;
    case Direction::undecided:
      fingers_ = std::max(fingers_, std::min(count, 4));
      offset_ = offset_ + m;
      if (offset_.length() < settings_.slop) return out;
      if (std::abs(offset_.dy) < std::abs(offset_.dx)) {
        direction_ = Direction::horizontal;
        // The first app-switch step comes after `travel`, later ones every `step`.
        if (fingers_ == 3) sinceStep_ = offset_.dx + std::copysign(settings_.step - settings_.travel, offset_.dx);
      } else {
        direction_ = Direction::vertical;
      }
      break;
  }
  advance(out);
  return out;
}

void TrackpadSwipes::advance(std::vector<SwipeAction>& out) {
  if (direction_ == Direction::vertical) {
    if (std::abs(offset_.dy) >= settings_.travel) {
      direction_ = Direction::done;
      out.push_back(offset_.dy > 0 ? SwipeAction::taskView() : SwipeAction::showDesktop());
    }
  } else if (direction_ == Direction::horizontal && fingers_ >= 4) {
    if (std::abs(offset_.dx) >= settings_.travel) {
      direction_ = Direction::done;
      out.push_back(SwipeAction::desktop(offset_.dx < 0));
    }
  } else if (direction_ == Direction::horizontal) {
    while (std::abs(sinceStep_) >= settings_.step) {
      out.push_back(SwipeAction::switchApp(sinceStep_ > 0));
      sinceStep_ -= std::copysign(settings_.step, sinceStep_);
      switching_ = true;
    }
  }
}

}  // namespace zuzoze
