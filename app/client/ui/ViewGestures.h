#pragma once
// Pinches and trackpad swipes over a session view, turned into view inputs for the view's chain
// (ViewInput.h): a pinch with its phases, and the host's swipe actions that three- and
// four-finger swipes give while the view takes swipes. Whether a pinch magnifies here or goes
// to the host is the chain's to decide.
//
// Threads: main thread only. Ownership: the view's; it holds the chain's head by reference.
#include <QNativeGestureEvent>
#include <functional>
#include <optional>

#include "app/client/devices/TrackpadTouches.h"
#include "app/client/ui/ViewInput.h"

namespace vzclient {

class ViewGestures {
 public:
  // `takesSwipes`: swipes go to the host now (the user lets them, and the view is active with
  // nothing over it).
  ViewGestures(std::function<bool()> takesSwipes, ViewInputSink& next)
      : takesSwipes_(std::move(takesSwipes)), next_(next) {}

  void handle(const QNativeGestureEvent& event);
  // Ends the swipe in progress, with the actions it still gives.
  void endSwipe();
  TrackpadTouches& touches() { return touches_; }

 private:
  void swiped(const std::vector<zuzoze::SwipeAction>& actions);

  std::function<bool()> takesSwipes_;
  ViewInputSink& next_;
  TrackpadTouches touches_;
  struct Swipe {
    int fingers = 0;
    zuzoze::Point offset;
  };
  std::optional<Swipe> swipe_;
  bool pinching_ = false;
};

}  // namespace vzclient
