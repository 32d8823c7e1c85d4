#pragma once
// A stylus that the host's input stack sees as a real tablet, with pressure, tilt, twist,
// the eraser end and the barrel button. On Linux a uinput device, where /dev/uinput can be
// written; without one the host moves and clicks the pointer instead.
#include <memory>
#include <string>

namespace platform {

// The pen's whole state at one moment.
struct PenReport {
  bool inRange = false;  // near the surface (proximity)
  bool eraser = false;   // the eraser end is the one in range
  bool tip = false;      // touching
  bool barrel = false;   // barrel button down
  double x = 0, y = 0;   // root-window pixels
  double pressure = 0;   // 0...1
  int tiltX = 0, tiltY = 0;  // degrees, -90...90; positive x to the right, positive y toward the user
  int twist = 0;             // degrees, 0...359
  bool operator==(const PenReport&) const = default;
};

class PenTablet {
 public:
  virtual ~PenTablet() = default;
  // Handed out by the desktop object (DesktopEnvironment::penTablet).
  // Sends what changed since the last report as one input frame.
  virtual void post(const PenReport& report) = 0;
};

}  // namespace platform
