#pragma once
// Three- and four-finger trackpad swipes for the host: the touch points of a
// gesture go through the swipe recogniser, and the swipes the desktop keeps for
// itself (by the user's trackpad preferences) are left out, so that no swipe
// acts twice. The preferences are a small settings group ("trackpad/...") with
// the keys "TrackpadThreeFingerHorizSwipeGesture", "TrackpadThreeFingerVertSwipeGesture",
// "TrackpadFourFingerHorizSwipeGesture", "TrackpadFourFingerVertSwipeGesture"
// (an integer; not 0: the desktop uses that swipe) and "TrackpadThreeFingerDrag"
// (a boolean; true: three fingers drag).
//
// Threads: main thread.
#include <string>
#include <vector>

#include "kit/input/Touches.h"
#include "kit/input/TrackpadSwipes.h"

namespace vzclient {

class TrackpadTouches {
 public:
  TrackpadTouches() : swipes_(zuzoze::TrackpadSwipes::Settings{10, 36, 44}) {}

  // The actions for the touches now down (id to point, in points of the surface).
  std::vector<zuzoze::SwipeAction> changed(const zuzoze::Touches& touches);
  // Ends the gesture: the actions of an empty touch set.
  std::vector<zuzoze::SwipeAction> end();
  // A synthetic swipe of `fingers` fingers moved by each step in turn, then lifted.
  std::vector<zuzoze::SwipeAction> scripted(int fingers, const std::vector<std::pair<double, double>>& steps);

  static bool desktopTakes(int fingers, bool sideways);
  // Which swipes go to the host, in one sentence.
  static std::string summary();
  int fingers() const { return fingers_; }

 private:
  std::vector<zuzoze::SwipeAction> filtered(const std::vector<zuzoze::SwipeAction>& actions, int n);

  zuzoze::TrackpadSwipes swipes_;
  int fingers_ = 0;
};

}  // namespace vzclient
