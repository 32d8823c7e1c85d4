#pragma once
// The injector's part for trackpad gestures, which neither X11 nor the portal can post: zoom
// becomes Control+wheel steps (what applications zoom on), horizontal swipes move between the
// window manager's desktops (_NET_CURRENT_DESKTOP, or the compositor's own keys), vertical swipes
// open and close the desktop's window overview by its keys where it has one. Rotation has no
// counterpart and is only logged, in the desktop's words.
//
// Threads: handle() on the injector's input thread (checked), one input at a time;
// forgetOverview() from any.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/host/input/InputPosting.h"
#include "kit/protocol/GestureEvent.h"
#include "platform/DesktopGestures.h"
#include "platform/DesktopWindows.h"

namespace vzhost {

class GestureInjector {
 public:
  struct SwipeState {
    double offset = 0;
    bool fired = false;
  };
  enum class Overview { missionControl, appExpose };
  // Magnification that makes one Control+wheel step of zoom.
  static constexpr double zoomStep = 0.1;

  // `posts`: the injector's mode posts gestures at all (inject mode); `openWindows` opens the
  // window manager's list of desktops; `gestures`, the desktop's keys and words (none: neither).
  GestureInjector(InputPosting& posting, bool posts, std::function<std::unique_ptr<platform::DesktopWindows>()> openWindows,
                  std::shared_ptr<const platform::DesktopGestures> gestures);

  void handle(const zuzoze::GestureEvent& gesture);
  // A click, Escape or the pen's touch leaves whatever overview was open.
  void forgetOverview();

 private:
  void handleZoom(double value, zuzoze::GesturePhase phase);
  void handleSwipe(bool vertical, double delta, zuzoze::GesturePhase phase);
  void switchDesktop(const std::string& side, int direction);
  void runOverview(Overview which);
  void postChord(const platform::KeyChord& chord);

  InputPosting& posting_;
  const bool posts_;
  const std::function<std::unique_ptr<platform::DesktopWindows>()> openWindows_;
  const std::shared_ptr<const platform::DesktopGestures> gestures_;

  std::mutex lock_;  // guards the three below; never held while posting or logging
  SwipeState swipe_;
  std::optional<Overview> overview_;
  double zoomRemainder_ = 0;  // magnification not yet a zoom step
  // Touched only on the input thread.
  std::unique_ptr<platform::DesktopWindows> windows_;
  bool windowsOpened_ = false;
};

}  // namespace vzhost
