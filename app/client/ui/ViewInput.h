#pragma once
// The session view's input on its way to the session. The view turns the window's keys, pointer,
// buttons, wheel, pinches and swipes into view inputs and hands each to a chain of filters, each a
// small class that implements the sink it wraps and holds back, notes or turns an input before it
// passes it on; the session's input is the last sink, and the only one that sends. The view's
// chain, in order: the keys a shown card takes (CardKeys), the click that activates the window
// (ActivatingClicks), the pointer pushed past the screen's edge (EdgePush), the game capture that
// follows the host hiding its pointer (GameCapture), the pinch that magnifies here
// (PinchMagnifier), then the session (ToSession).
//
// Free of widgets: what a filter needs of the view it is given as a function.
// Threads: main thread only. Ownership: the view's; each filter holds the next by reference.
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "app/client/session/PlimSession.h"
#include "kit/input/ClickCounter.h"
#include "kit/input/Datagram.h"
#include "kit/input/Geometry.h"
#include "kit/input/TrackpadSwipes.h"
#include "kit/protocol/GestureEvent.h"
#include "kit/protocol/MouseButtonEvent.h"

namespace vzclient {

namespace viewinput {
struct Key {  // a key of the keyboard, as a HID usage
  int usage = 0;
  bool down = false;
};
// The free pointer over the view (not captured): its point in view points, its motion on the
// screen in pixels and its place there (bottom-up), whether a button is held, when (seconds).
struct Move {
  zuzoze::Point at;
  int dx = 0, dy = 0;
  zuzoze::Point onScreen;
  bool drag = false;
  bool inside = true;  // within the view
  double time = 0;
};
// Motion that goes to the host as it is: the captured pointer's, in pixels.
struct Motion {
  double dx = 0, dy = 0;
};
struct Button {
  zuzoze::MouseButton button = zuzoze::MouseButton::left;
  bool down = false;
  zuzoze::Point at;
  double time = 0;
  bool placed = true;  // the free pointer's point goes with it
};
// The free pointer pushed past the screen's edge: its motion in pixels, for the host's pointer to
// carry over to the display beside.
struct Push {
  int dx = 0, dy = 0;
};
// A wheel's turn in notches, and a trackpad's scroll in pixels with its phases, at a view point;
// both already in the host's direction.
struct Wheel {
  zuzoze::Point at;
  double dx = 0, dy = 0;
};
struct Scroll {
  zuzoze::Point at;
  float dx = 0, dy = 0;
  zuzoze::ScrollPhase phase = zuzoze::ScrollPhase::none;
  zuzoze::MomentumPhase momentum = zuzoze::MomentumPhase::none;
};
// A pinch by `magnification` about a view point.
struct Pinch {
  double magnification = 0;
  zuzoze::Point at;
  zuzoze::GesturePhase phase = zuzoze::GesturePhase::began;
};
// What a three- or four-finger swipe gives the host.
struct Swipe {
  zuzoze::SwipeAction action;
};
}  // namespace viewinput

using ViewInputEvent = std::variant<viewinput::Key, viewinput::Move, viewinput::Motion, viewinput::Button,
                                    viewinput::Push, viewinput::Wheel, viewinput::Scroll, viewinput::Pinch,
                                    viewinput::Swipe>;

class ViewInputSink {
 public:
  virtual ~ViewInputSink() = default;
  virtual void handle(const ViewInputEvent& event) = 0;
};

// What the filters read of the view, each asked when it is needed.
struct ViewFacts {
  std::function<bool()> windowIsKey = [] { return true; };
  std::function<bool()> captured = [] { return false; };
  std::function<zuzoze::Rect()> videoRect = [] { return zuzoze::Rect{}; };
};

// A key a shown card takes goes no further, and neither do its repeats and its release.
class CardKeys final : public ViewInputSink {
 public:
  // `cardTakes`: whether a shown card took a press of that usage (the main view's cards).
  CardKeys(std::function<bool(int usage)> cardTakes, ViewInputSink& next)
      : cardTakes_(std::move(cardTakes)), next_(next) {}
  void handle(const ViewInputEvent& event) override;
  // The window lost the keyboard: the releases of the keys taken will not come.
  void forget() { taken_.clear(); }

 private:
  std::function<bool(int)> cardTakes_;
  ViewInputSink& next_;
  std::set<int> taken_;
};

// A click that activates the window stays here, its release too: a press on a window that is
// not the active one, and the first press right after the window became active, which a
// click-to-focus window manager makes before it passes the click on. A release of a press the
// host has always goes on, so that no button is left held there.
class ActivatingClicks final : public ViewInputSink {
 public:
  // How soon after the activation a press is the click that activated it.
  static constexpr double activatingClick = 0.15;

  ActivatingClicks(ViewFacts facts, std::function<double()> now, ViewInputSink& next)
      : facts_(std::move(facts)), now_(std::move(now)), next_(next) {}
  void handle(const ViewInputEvent& event) override;
  // The window became active (by a click where a window manager activates on one) or not.
  void activated(bool byClick);

 private:
  ViewFacts facts_;
  std::function<double()> now_;
  ViewInputSink& next_;
  std::optional<double> activatedAt_;
  std::set<zuzoze::MouseButton> kept_;
};

// The free pointer pushed past the edge of the screen, where the host has a display beside the
// one shown, goes on as a push (relative motion for the host, which carries its pointer over);
// once the host shows that display, the local pointer is put where the host's came in.
class EdgePush final : public ViewInputSink {
 public:
  struct Needs {
    // The screen the window is on (bottom-up), when the host has more than one display and the
    // window is the active one; none otherwise.
    std::function<std::optional<zuzoze::Rect>()> screen;
    std::function<void(zuzoze::Point)> warp;     // puts the local pointer at a view point
    std::function<void(zuzoze::Point)> pointed;  // the pointer's last point in the view
  };
  EdgePush(ViewFacts facts, Needs needs, std::function<double()> now, ViewInputSink& next)
      : facts_(std::move(facts)), needs_(std::move(needs)), now_(std::move(now)), next_(next) {}
  void handle(const ViewInputEvent& event) override;
  // The host shows another display: after a push within the last second, the pointer follows.
  void displayChanged(std::optional<zuzoze::Point> lastMouse);

 private:
  ViewFacts facts_;
  Needs needs_;
  std::function<double()> now_;
  ViewInputSink& next_;
  struct Push {
    int dx = 0, dy = 0;
    double at = 0;
  };
  std::optional<Push> push_;
};

// The host hiding its pointer over the picture, with "capture for games" on, arms the game
// capture: the mouse is captured for the game once it has moved over the picture for 0.2 s, or
// at once on a press there. The host showing its pointer again, or another display, disarms it.
class GameCapture final : public ViewInputSink {
 public:
  struct Needs {
    std::function<bool()> overlayShown;          // a card or a menu over the picture
    std::function<void()> capture;               // captures the mouse for the game
    std::function<bool()> capturedForGame;       // the capture is the game's
    std::function<void()> release;               // lets the mouse go
  };
  GameCapture(ViewFacts facts, Needs needs, PlimSession& session, ViewInputSink& next)
      : facts_(std::move(facts)), needs_(std::move(needs)), session_(session), next_(next) {}
  void handle(const ViewInputEvent& event) override;
  // The host's pointer over the shown display became visible or hidden.
  void hostCursor(bool visible, bool viewLeft);
  void displayChanged();
  void disarm() { armed_ = false, since_.reset(); }
  bool hostCursorVisible() const { return hostCursorVisible_; }

 private:
  void confirm(zuzoze::Point at, double time, bool now);

  ViewFacts facts_;
  Needs needs_;
  PlimSession& session_;
  ViewInputSink& next_;
  bool hostCursorVisible_ = true;
  bool armed_ = false;
  std::optional<double> since_;
};

// A pinch over the picture magnifies it about its point where pinching magnifies here, and goes
// no further; elsewhere it goes on, its end too. A pinch beside the picture of a free pointer is
// nobody's.
class PinchMagnifier final : public ViewInputSink {
 public:
  // `magnified`: the picture's zoom changed.
  PinchMagnifier(ViewFacts facts, SessionPicture& picture, std::function<void()> magnified, ViewInputSink& next)
      : facts_(std::move(facts)), picture_(picture), magnified_(std::move(magnified)), next_(next) {}
  void handle(const ViewInputEvent& event) override;

 private:
  ViewFacts facts_;
  SessionPicture& picture_;
  std::function<void()> magnified_;
  ViewInputSink& next_;
};

// The last sink: keys through the session's key translator (a command it gives goes to
// `command`), the free pointer as an absolute position that the magnifier follows, captured
// motion and pushes as relative motion, buttons with their click count, the wheel and scrolls
// over the picture (anywhere while captured), pinches as the host's zoom gesture, swipes.
class ToSession final : public ViewInputSink {
 public:
  ToSession(ViewFacts facts, PlimSession& session, zuzoze::ClickCounter& clicks,
            std::function<void(zuzoze::PlimCommand)> command, std::function<void(zuzoze::Point)> pointed)
      : facts_(std::move(facts)),
        session_(session),
        clicks_(clicks),
        command_(std::move(command)),
        pointed_(std::move(pointed)) {}
  void handle(const ViewInputEvent& event) override;

 private:
  ViewFacts facts_;
  PlimSession& session_;
  zuzoze::ClickCounter& clicks_;
  std::function<void(zuzoze::PlimCommand)> command_;
  std::function<void(zuzoze::Point)> pointed_;  // the host's pointer went to a view point
};

}  // namespace vzclient
