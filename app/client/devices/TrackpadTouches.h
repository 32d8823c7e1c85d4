#pragma once
// Three- and four-finger trackpad swipes for the host: the touch points of a
// gesture go through the swipe recogniser. A swipe the desktop keeps for itself
// never reaches the window (the compositor takes it before any program sees it),
// so none can act twice and none is left out here. Which swipes the desktop keeps
// is no setting a program can read on these desktops (GNOME's are fixed in the
// shell, with no key for them), so nothing here claims which ones go to the host.
//
// Threads: main thread.
#include <utility>
#include <vector>

#include "kit/input/Touches.h"
#include "kit/input/TrackpadSwipes.h"

namespace vzclient {

class TrackpadTouches {
 public:
  TrackpadTouches() : swipes_(zuzoze::TrackpadSwipes::Settings{10, 36, 44}) {}

  // The actions for `fingers` fingers side by side, moved together by `offset` (in points of the
  // surface, y upwards) from where the gesture began.
  std::vector<zuzoze::SwipeAction> moved(int fingers, zuzoze::Point offset);
  // Ends the gesture: the actions of an empty touch set.
  std::vector<zuzoze::SwipeAction> end();
  // A synthetic swipe of `fingers` fingers moved by each step in turn, then lifted.
  std::vector<zuzoze::SwipeAction> scripted(int fingers, const std::vector<std::pair<double, double>>& steps);

 private:
  zuzoze::TrackpadSwipes swipes_;
};

}  // namespace vzclient
