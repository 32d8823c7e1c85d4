#pragma once
// Recognises swipes of three or more fingers in raw trackpad touches and turns
// them into actions: app switching, next or previous desktop, task view, show
// desktop. Touches are points with y growing upward.
#include <vector>

#include "kit/input/Touches.h"

namespace zuzoze {

struct SwipeAction {
  enum class Kind { switchApp, desktop, taskView, showDesktop, switchAppDone };
  Kind kind = Kind::taskView;
  // `forward` of switchApp, `next` of desktop; false for the other kinds.
  bool flag = false;

  static SwipeAction switchApp(bool forward) { return {Kind::switchApp, forward}; }
  static SwipeAction desktop(bool next) { return {Kind::desktop, next}; }
  static SwipeAction taskView() { return {Kind::taskView, false}; }
  static SwipeAction showDesktop() { return {Kind::showDesktop, false}; }
  static SwipeAction switchAppDone() { return {Kind::switchAppDone, false}; }
  bool operator==(const SwipeAction&) const = default;
};

class TrackpadSwipes {
 public:
  struct Settings {
    double slop = 10;   // movement that decides the direction
    double travel = 36; // movement of a desktop, view or first app-switch step
    double step = 44;   // movement of each further app-switch step
  };
  enum class Direction { undecided, vertical, horizontal, done };

  TrackpadSwipes() = default;
  explicit TrackpadSwipes(Settings settings) : settings_(settings) {}

  // The current touches (an empty map ends the swipe); the actions, in order.
  std::vector<SwipeAction> update(const Touches& touches);
  bool isTracking() const { return fingers_ > 2; }

  Settings& settings() { return settings_; }
  Direction direction() const { return direction_; }

 private:
  void advance(std::vector<SwipeAction>& out);
  void resetSwipe();

  Settings settings_;
  Touches last_;
  int fingers_ = 0;
  Direction direction_ = Direction::undecided;
  Vector offset_;
  double sinceStep_ = 0;
  bool switching_ = false;
};

}  // namespace zuzoze
