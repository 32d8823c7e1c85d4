#include "kit/input/PointerGestureInterpreter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zuzoze {

namespace {

constexpr double kMinInterval = 1.0 / 240;
constexpr double kMomentumFirstStep = 1.0 / 60;
constexpr double kMomentumHandover = 0.08;  // a scroll's last move this close to the lift carries on

bool isDrag(auto kind) {
  using K = decltype(kind);
  return kind == K::dragging || kind == K::directDragging;
}

// The two touches with the smallest identifiers, ascending.
std::pair<Point, Point> firstTwo(const Touches& touches) {
  auto it = touches.begin();
  const Point a = it->second;
  return {a, std::next(it)->second};
}

double wrapAngle(double a) { return std::remainder(a, 2 * std::numbers::pi); }

PointerButton leftButton(bool down, int clickCount = 1) { return {MouseButton::left, down, clickCount}; }

}  // namespace

std::string_view rawValue(PointerGestureInterpreter::Mode mode) {
  return mode == PointerGestureInterpreter::Mode::direct ? "direct" : "trackpad";
}

std::optional<PointerGestureInterpreter::Mode> PointerGestureInterpreter::modeFromRaw(std::string_view raw) {
  for (auto m : allModes) {
    if (rawValue(m) == raw) return m;
  }
  return std::nullopt;
}

PointerGestureInterpreter::PointerGestureInterpreter(Mode mode, Settings settings)
    : mode(mode), settings(settings) {}

std::optional<NormalizedPoint> PointerGestureInterpreter::mapped(Point p) const {
  return directMapping ? directMapping(p) : std::nullopt;
}

void PointerGestureInterpreter::setTwoStart(const Touches& touches) {
  Gesture& g = *gesture_;
  const auto [a, b] = firstTwo(touches);
  g.twoStartCentroid = {(a.x + b.x) / 2, (a.y + b.y) / 2};
  g.twoStartDistance = g.lastDistance = std::max((b - a).length(), 1.0);
  g.twoStartAngle = g.lastAngle = std::atan2(b.y - a.y, b.x - a.x);
}

std::vector<PointerAction> PointerGestureInterpreter::update(const Touches& touches, double time) {
  Actions out;
  if (touches.empty()) {
    if (gesture_) {
      end(time, out);
      gesture_.reset();
    }
    return out;
  }
  if (!gesture_) {
    begin(touches, time, out);
    return out;
  }
  Gesture& g = *gesture_;
  const int count = static_cast<int>(touches.size());
  for (const auto& [id, p] : touches) g.startPoints.emplace(id, p);  // keeps an earlier start
  g.maxTouches = std::max(g.maxTouches, count);

  bool restLifted = false;
  if (g.restID && !touches.count(*g.restID)) {
    g.restID.reset();
    if (g.kind == Kind::dragging) {
      out.push_back(leftButton(false));
      g.kind = Kind::ignored;
      restLifted = true;
    }
  }
  const int before = static_cast<int>(g.lastPoints.size());
  if (!restLifted && g.kind == Kind::swiping && count <= 2) {
    endTwoFinger(time, out);
  } else if (count == 2 && before != 2) {
    setTwoStart(touches);
    if (before == 1) restStart(touches, time);
    if (g.kind == Kind::pointing) g.kind = Kind::undecided;
  } else if (count == 1 && before >= 2) {
    endTwoFinger(time, out);
    if (!isDrag(g.kind)) g.kind = Kind::ignored;
  }

  if (count == 2) {
    twoFingers(touches, time, out);
  } else if (count == 1) {
    oneFinger(touches, time, out);
  } else {
    manyFingers(touches, time, out);
  }
  g.lastPoints = touches;
  g.lastTime = time;
  return out;
}

void PointerGestureInterpreter::begin(const Touches& touches, double time, Actions& out) {
  if (momentum_) {
    if (momentum_->started) out.push_back(PointerScroll{0, 0, ScrollPhase::none, MomentumPhase::ended});
    momentum_.reset();
  }
  gesture_.emplace();
  Gesture& g = *gesture_;
  g.continuesTap = lastTap_ && time - lastTap_->time < settings.doubleTapInterval;
  if (touches.size() >= 2) setTwoStart(touches);
  if (mode == Mode::direct && touches.size() == 1) {
    if (auto p = mapped(touches.begin()->second)) out.push_back(PointerMoveTo{*p});
  }
  g.startTime = g.lastTime = g.stillSince = time;
  g.startPoints = g.lastPoints = touches;
  g.maxTouches = static_cast<int>(touches.size());
  g.stillAt = touches.begin()->second;
}

void PointerGestureInterpreter::relativeMove(const Touches& touches, double time, Actions& out) {
  const Gesture& g = *gesture_;
  const Vector d = centroidDelta(touches, g.lastPoints);
  if (d.dx == 0 && d.dy == 0) return;
  const double dt = std::max(time - g.lastTime, kMinInterval);
  const double f = std::clamp((d.length() / dt - 80) / 1500, 0.0, 1.0);
  const double gain = settings.pointerSpeed * (settings.acceleration * f + 1);
  out.push_back(PointerMove{d.dx * gain, d.dy * gain});
}

void PointerGestureInterpreter::holdToDrag(double time, Actions& out) {
  Gesture& g = *gesture_;
  if (g.kind != Kind::undecided || g.maxTouches != 1 || g.moved || g.lastPoints.empty()) return;
  if (mode == Mode::direct) {
    if (time - g.startTime < settings.longPressDelay) return;
    const auto p = mapped(g.lastPoints.begin()->second);
    if (!p) return;  // tried again at the next update or tick
    g.moved = true;
    g.kind = Kind::directDragging;
    lastTap_.reset();
    out.push_back(PointerMoveTo{*p});
    out.push_back(leftButton(true));
  } else if (g.continuesTap && time - g.startTime >= settings.dragHoldDelay) {
    g.moved = true;
    g.kind = Kind::dragging;
    lastTap_.reset();
    out.push_back(leftButton(true));
  }
}

void PointerGestureInterpreter::oneFinger(const Touches& touches, double time, Actions& out) {
  Gesture& g = *gesture_;
  const auto [id, t] = *touches.begin();
  const auto start = g.startPoints.find(id);
  if (start == g.startPoints.end()) return;
  const Point s = start->second;
  holdToDrag(time, out);
  switch (g.kind) {
    case Kind::undecided:
      if (g.maxTouches == 1 && (t - s).length() > settings.tapSlop) {
        g.moved = true;
        lastTap_.reset();
        if (mode == Mode::direct) {
          g.kind = Kind::directDragging;
          if (auto p = mapped(t)) {
            out.push_back(PointerMoveTo{*p});
            out.push_back(leftButton(true));
          }
        } else {
          if (g.continuesTap) {
            g.kind = Kind::dragging;
            out.push_back(leftButton(true));
          } else {
            g.kind = Kind::pointing;
          }
          // The move covers the whole travel from the start point.
          g.lastPoints = {{id, s}};
          relativeMove(touches, time, out);
        }
      }
      break;
    case Kind::dragging:
      if (g.restID != id) relativeMove(touches, time, out);
      break;
    case Kind::pointing:
      relativeMove(touches, time, out);
      break;
    case Kind::directDragging:
      if (auto p = mapped(t)) out.push_back(PointerMoveTo{*p});
      break;
    default:
      break;
  }
  if (g.kind == Kind::pointing && (t - g.stillAt).length() > settings.tapSlop) {
    g.stillAt = t;
    g.stillSince = time;
  }
}

void PointerGestureInterpreter::restStart(const Touches& touches, double time) {
  Gesture& g = *gesture_;
  if (mode != Mode::trackpad || (g.kind != Kind::undecided && g.kind != Kind::pointing) || g.maxTouches > 2 ||
      g.lastPoints.size() != 1) {
    return;
  }
  const auto [id, was] = *g.lastPoints.begin();
  const auto now = touches.find(id);
  if (now == touches.end() || time - g.stillSince < settings.restDelay ||
      (now->second - g.stillAt).length() > settings.tapSlop) {
    return;
  }
  g.restID = id;
  g.restAt = was;
}

std::optional<PointerGestureInterpreter::Actions> PointerGestureInterpreter::restDrag(const Touches& touches,
                                                                                      double time) {
  Gesture& g = *gesture_;
  if (!g.restID) return std::nullopt;
  const auto rest = touches.find(*g.restID);
  if (rest == touches.end()) return std::nullopt;
  if ((rest->second - g.restAt).length() > settings.tapSlop) {
    g.restID.reset();
    return std::nullopt;
  }
  auto other = std::find_if(touches.begin(), touches.end(), [&](const auto& kv) { return kv.first != *g.restID; });
  if (other == touches.end()) return std::nullopt;
  const auto start = g.startPoints.find(other->first);
  if (start == g.startPoints.end()) return std::nullopt;
  Actions out;
  if ((other->second - start->second).length() <= settings.tapSlop) return out;
  g.moved = true;
  g.kind = Kind::dragging;
  lastTap_.reset();
  g.lastPoints = {{other->first, start->second}};
  out.push_back(leftButton(true));
  relativeMove({{other->first, other->second}}, time, out);
  return out;
}

void PointerGestureInterpreter::twoFingers(const Touches& touches, double time, Actions& out) {
  Gesture& g = *gesture_;
  const auto [a, b] = firstTwo(touches);
  const Point c{(a.x + b.x) / 2, (a.y + b.y) / 2};
  const double dist = (b - a).length();
  const double angle = std::atan2(b.y - a.y, b.x - a.x);
  switch (g.kind) {
    case Kind::undecided:
    case Kind::pointing: {
      if (auto answer = restDrag(touches, time)) {
        out.insert(out.end(), answer->begin(), answer->end());
        return;
      }
      const Vector t = c - g.twoStartCentroid;
      const double travel = t.length();
      const double spread = std::abs(dist - g.twoStartDistance);
      const double w = wrapAngle(angle - g.twoStartAngle);
      const double turn = g.twoStartDistance * std::abs(w);
      if (spread > 16 && 1.5 * travel < spread && turn <= spread) {
        g.moved = true;
        g.kind = Kind::pinching;
        g.lastDistance = dist;
        out.push_back(PointerZoom{0, GesturePhase::began});
      } else if (std::abs(w) > 0.15 && turn > 20 && 1.5 * travel < turn && spread < turn) {
        g.moved = true;
        g.kind = Kind::rotating;
        g.lastAngle = angle;
        out.push_back(PointerRotate{0, GesturePhase::began});
      } else if (travel > 6) {
        g.moved = true;
        g.kind = Kind::scrolling;
        g.lastScrollTime = time;
        out.push_back(PointerScroll{t.dx * settings.scrollSpeed, t.dy * settings.scrollSpeed, ScrollPhase::began,
                                    MomentumPhase::none});
      }
      break;
    }
    case Kind::dragging: {
      Touches moving = touches;
      if (g.restID) moving.erase(*g.restID);
      relativeMove(moving, time, out);
      break;
    }
    case Kind::scrolling: {
      const Vector d = centroidDelta(touches, g.lastPoints) * settings.scrollSpeed;
      if (d.dx == 0 && d.dy == 0) break;
      const double dt = std::max(time - g.lastScrollTime, kMinInterval);
      g.scrollVelocity = g.scrollVelocity * 0.5 + d / dt * 0.5;
      g.lastScrollTime = time;
      out.push_back(PointerScroll{d.dx, d.dy, ScrollPhase::changed, MomentumPhase::none});
      break;
    }
    case Kind::pinching: {
      const double r = (dist - g.lastDistance) / g.twoStartDistance;
      g.lastDistance = dist;
      if (r != 0) out.push_back(PointerZoom{r, GesturePhase::changed});
      break;
    }
    case Kind::rotating: {
      const double turned = wrapAngle(angle - g.lastAngle);
      g.lastAngle = angle;
      const double r = -turned * 180 / std::numbers::pi;
      if (r != 0) out.push_back(PointerRotate{r, GesturePhase::changed});
      break;
    }
    default:
      break;
  }
}

void PointerGestureInterpreter::manyFingers(const Touches& touches, double time, Actions& out) {
  Gesture& g = *gesture_;
  auto along = [&](Vector d) { return (g.swipeAxis == SwipeAxis::horizontal ? d.dx : -d.dy) / settings.swipeDistance; };
  switch (g.kind) {
    case Kind::undecided:
    case Kind::pointing: {
      const Vector d = centroidDelta(touches, g.startPoints);
      if (d.length() <= settings.swipeSlop) break;
      g.moved = true;
      g.swipeAxis = std::abs(d.dy) > std::abs(d.dx) ? SwipeAxis::vertical : SwipeAxis::horizontal;
      g.kind = Kind::swiping;
      lastTap_.reset();
      out.push_back(PointerSwipe{g.swipeAxis, 0, GesturePhase::began});
      out.push_back(PointerSwipe{g.swipeAxis, along(d), GesturePhase::changed});
      break;
    }
    case Kind::swiping: {
      const double v = along(centroidDelta(touches, g.lastPoints));
      if (v != 0) out.push_back(PointerSwipe{g.swipeAxis, v, GesturePhase::changed});
      break;
    }
    case Kind::dragging:
      relativeMove(touches, time, out);
      break;
    default:
      break;
  }
}

void PointerGestureInterpreter::endTwoFinger(double time, Actions& out) {
  Gesture& g = *gesture_;
  switch (g.kind) {
    case Kind::swiping:
      g.kind = Kind::ignored;
      out.push_back(PointerSwipe{g.swipeAxis, 0, GesturePhase::ended});
      break;
    case Kind::pinching:
      g.kind = Kind::ignored;
      out.push_back(PointerZoom{0, GesturePhase::ended});
      break;
    case Kind::rotating:
      g.kind = Kind::ignored;
      out.push_back(PointerRotate{0, GesturePhase::ended});
      break;
    case Kind::scrolling:
      g.kind = Kind::ignored;
      out.push_back(PointerScroll{0, 0, ScrollPhase::ended, MomentumPhase::none});
      if (time - g.lastScrollTime < kMomentumHandover &&
          g.scrollVelocity.length() > 4 * settings.momentumStopSpeed) {
        momentum_ = Momentum{g.scrollVelocity, time, false};
        momentumStep(time + kMomentumFirstStep, out);
      }
      break;
    default:
      break;
  }
}

void PointerGestureInterpreter::end(double time, Actions& out) {
  endTwoFinger(time, out);
  Gesture& g = *gesture_;
  if (isDrag(g.kind)) out.push_back(leftButton(false));
  if (g.moved) {
    lastTap_.reset();
    return;
  }
  const double duration = time - g.startTime;
  if ((g.maxTouches == 3 || g.maxTouches == 2) && duration <= settings.multiTapMaxDuration) {
    const MouseButton b = g.maxTouches == 3 ? MouseButton::middle : MouseButton::right;
    out.push_back(PointerButton{b, true, 1});
    out.push_back(PointerButton{b, false, 1});
  } else if (g.maxTouches == 1 && duration <= settings.tapMaxDuration && !g.startPoints.empty()) {
    // A touch replaced during the tap: the smallest identifier's start counts.
    const Point p = g.startPoints.begin()->second;
    int n = 1;
    if (g.continuesTap && lastTap_ &&
        (mode == Mode::trackpad || (p - lastTap_->point).length() < 4 * settings.tapSlop)) {
      n = std::min(lastTap_->clickCount + 1, 3);
    }
    out.push_back(leftButton(true, n));
    out.push_back(leftButton(false, n));
    lastTap_ = Tap{time, p, n};
    return;
  }
  lastTap_.reset();
}

void PointerGestureInterpreter::momentumStep(double time, Actions& out) {
  if (!momentum_) return;
  Momentum& m = *momentum_;
  const double dt = time - m.lastTime;
  if (!(dt > 0)) return;
  const Vector v = m.velocity * std::pow(settings.momentumFriction, dt);
  if (v.length() < settings.momentumStopSpeed) {
    if (m.started) out.push_back(PointerScroll{0, 0, ScrollPhase::none, MomentumPhase::ended});
    momentum_.reset();
    return;
  }
  out.push_back(PointerScroll{dt * v.dx, dt * v.dy, ScrollPhase::none,
                              m.started ? MomentumPhase::changed : MomentumPhase::began});
  m.velocity = v;
  m.lastTime = time;
  m.started = true;
}

std::vector<PointerAction> PointerGestureInterpreter::tick(double time) {
  Actions out;
  if (gesture_) holdToDrag(time, out);
  momentumStep(time, out);
  return out;
}

std::vector<PointerAction> PointerGestureInterpreter::cancel() {
  Actions out;
  if (momentum_) {
    if (momentum_->started) out.push_back(PointerScroll{0, 0, ScrollPhase::none, MomentumPhase::ended});
    momentum_.reset();
  }
  if (gesture_) {
    endTwoFinger(gesture_->lastTime, out);  // a fast scroll hands over to momentum, as on a lift
    if (isDrag(gesture_->kind)) out.push_back(leftButton(false));
    gesture_.reset();
  }
  lastTap_.reset();
  return out;
}

}  // namespace zuzoze
