#pragma once
// Turns raw touch samples into pointer actions: moves, clicks with click
// counts, drags, scrolls with momentum, zoom, rotation and swipes.
//
// In `trackpad` mode the touches lie on a surface that moves the host pointer
// relatively; in `direct` mode they lie on a picture of the host display and
// one finger places the pointer where `directMapping` says.
//
// A plain single-owner object: no threads, timers or I/O. The caller feeds
// every change of the touches and, while `isActive()`, periodic ticks, each
// with a time in seconds on one clock (not decreasing), and forwards the
// returned actions in order.
#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/input/Datagram.h"
#include "kit/input/Touches.h"
#include "kit/protocol/GestureEvent.h"
#include "kit/protocol/MouseButtonEvent.h"

namespace zuzoze {

enum class SwipeAxis { horizontal, vertical };

// The actions, one struct per case; values compare field by field.
struct PointerMove {
  double dx = 0, dy = 0;  // relative motion in points
  bool operator==(const PointerMove&) const = default;
};
struct PointerMoveTo {
  NormalizedPoint point;
  bool operator==(const PointerMoveTo&) const = default;
};
struct PointerButton {
  MouseButton button = MouseButton::left;
  bool down = false;
  int clickCount = 1;
  bool operator==(const PointerButton&) const = default;
};
struct PointerScroll {
  double dx = 0, dy = 0;
  ScrollPhase phase = ScrollPhase::none;
  MomentumPhase momentum = MomentumPhase::none;
  bool operator==(const PointerScroll&) const = default;
};
struct PointerZoom {
  double magnification = 0;
  GesturePhase phase = GesturePhase::began;
  bool operator==(const PointerZoom&) const = default;
};
struct PointerRotate {
  double degrees = 0;
  GesturePhase phase = GesturePhase::began;
  bool operator==(const PointerRotate&) const = default;
};
struct PointerSwipe {
  SwipeAxis axis = SwipeAxis::horizontal;
  double delta = 0;
  GesturePhase phase = GesturePhase::began;
  bool operator==(const PointerSwipe&) const = default;
};
using PointerAction =
    std::variant<PointerMove, PointerMoveTo, PointerButton, PointerScroll, PointerZoom, PointerRotate, PointerSwipe>;

// The interpreter's state; outside the class so that `std::optional` sees
// complete types with their default member values.
namespace pointer_gesture {
enum class Kind { swiping, undecided, pointing, dragging, directDragging, scrolling, pinching, rotating, ignored };
struct Gesture {
  double startTime = 0;
  double lastTime = 0;
  Touches startPoints;
  Touches lastPoints;
  int maxTouches = 0;
  bool moved = false;
  Kind kind = Kind::undecided;
  SwipeAxis swipeAxis = SwipeAxis::horizontal;  // of `swiping`
  bool continuesTap = false;
  Point twoStartCentroid;
  double twoStartDistance = 0;
  double lastDistance = 0;
  double twoStartAngle = 0;
  double lastAngle = 0;
  Vector scrollVelocity;
  double lastScrollTime = 0;
  double stillSince = 0;
  Point stillAt;
  std::optional<int> restID;
  Point restAt;
};
struct Tap {
  double time;
  Point point;
  int clickCount;
};
struct Momentum {
  Vector velocity;
  double lastTime;
  bool started;
};
}  // namespace pointer_gesture

class PointerGestureInterpreter {
 public:
  enum class Mode { trackpad, direct };
  static constexpr std::array<Mode, 2> allModes{Mode::trackpad, Mode::direct};
  static std::optional<Mode> modeFromRaw(std::string_view raw);

  // Times in seconds, distances in points, speeds in points per second.
  struct Settings {
    double pointerSpeed = 1.6;          // base gain of relative moves
    double acceleration = 2.0;          // extra gain at full acceleration
    double scrollSpeed = 1.5;           // finger travel to scroll distance
    double tapMaxDuration = 0.25;       // longest one-finger tap
    double multiTapMaxDuration = 0.35;  // longest two- or three-finger tap
    double tapSlop = 10;                // travel that still counts as not moved
    double doubleTapInterval = 0.35;    // lift of a tap to the next touch that continues it
    double dragHoldDelay = 0.2;         // hold after a tap that starts a drag (trackpad)
    double restDelay = 0.15;            // stillness that makes a finger a resting finger
    double longPressDelay = 0.4;        // hold that starts a drag (direct)
    double momentumFriction = 0.03;     // fraction of momentum velocity left after a second
    double momentumStopSpeed = 20;      // momentum ends below this; starts only above 4x it
    double swipeDistance = 220;         // travel of a swipe delta of 1.0
    double swipeSlop = 12;              // centroid travel that starts a swipe
  };

  using DirectMapping = std::function<std::optional<NormalizedPoint>(Point)>;

  PointerGestureInterpreter(Mode mode, Settings settings);

  // Readable and writable at any time.
  Mode mode;
  Settings settings;
  // Where a touch point lies on the host display; nothing places nothing.
  DirectMapping directMapping = [](Point) { return std::optional<NormalizedPoint>(); };

  // True while a gesture or a momentum exists: keep calling `tick`.
  bool isActive() const { return gesture_.has_value() || momentum_.has_value(); }
  // The actions for the new set of touches; an empty map: every finger lifted.
  std::vector<PointerAction> update(const Touches& touches, double time);
  // The actions that time alone produces: hold-to-drag and momentum steps.
  std::vector<PointerAction> tick(double time);
  // Closes whatever is under way and forgets the gesture and the last tap.
  std::vector<PointerAction> cancel();

 private:
  using Kind = pointer_gesture::Kind;
  using Gesture = pointer_gesture::Gesture;
  using Tap = pointer_gesture::Tap;
  using Momentum = pointer_gesture::Momentum;
  using Actions = std::vector<PointerAction>;

  void begin(const Touches& touches, double time, Actions& out);
  void oneFinger(const Touches& touches, double time, Actions& out);
  void twoFingers(const Touches& touches, double time, Actions& out);
  void manyFingers(const Touches& touches, double time, Actions& out);
  void relativeMove(const Touches& touches, double time, Actions& out);
  void holdToDrag(double time, Actions& out);
  void restStart(const Touches& touches, double time);
  std::optional<Actions> restDrag(const Touches& touches, double time);
  void endTwoFinger(double time, Actions& out);
  void end(double time, Actions& out);
  void momentumStep(double time, Actions& out);
  void setTwoStart(const Touches& touches);
  std::optional<NormalizedPoint> mapped(Point p) const;

  std::optional<Gesture> gesture_;
  std::optional<Tap> lastTap_;
  std::optional<Momentum> momentum_;
};

std::string_view rawValue(PointerGestureInterpreter::Mode mode);

}  // namespace zuzoze
