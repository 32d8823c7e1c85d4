#pragma once
// Pinches and trackpad swipes over a session view: a pinch magnifies the picture about its point
// (or goes to the host as its zoom gesture where pinching does not magnify here), and three- and
// four-finger swipes become the host's swipe actions while swipes go to the host.
//
// Threads: main thread only. Ownership: the view's.
#include <QNativeGestureEvent>
#include <functional>
#include <optional>

#include "app/client/devices/TrackpadTouches.h"
#include "app/client/session/PlimSession.h"
#include "app/client/ui/ViewInput.h"

namespace vzclient {

class ViewGestures {
 public:
  struct Needs {
    ViewFacts facts;
    std::function<bool()> swipesAllowed;  // the view takes swipes now (active, nothing over it)
    std::function<void()> magnified;      // the picture's zoom changed
  };
  ViewGestures(PlimSession& session, Needs needs) : session_(session), needs_(std::move(needs)) {}

  void handle(const QNativeGestureEvent& event);
  // Ends the swipe in progress, with the actions it still gives.
  void endSwipe();
  TrackpadTouches& touches() { return touches_; }

 private:
  void magnify(double magnification, zuzoze::Point at, zuzoze::GesturePhase phase);

  PlimSession& session_;
  Needs needs_;
  TrackpadTouches touches_;
  struct Swipe {
    int fingers = 0;
    zuzoze::Point offset;
  };
  std::optional<Swipe> swipe_;
  bool pinching_ = false;
};

}  // namespace vzclient
