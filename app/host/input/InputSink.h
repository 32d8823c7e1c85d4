#pragma once
// Where the client's input goes: one remote input at a time, in arrival order. The injector
// posts it into the desktop; filters in front of it hold back or note inputs and pass the rest
// on, so the session's dispatch only routes. Free of any window system's types: backends for
// other desktops implement it too.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "kit/input/Datagram.h"
#include "kit/input/Geometry.h"
#include "kit/input/PenDatagram.h"
#include "kit/protocol/GestureEvent.h"
#include "kit/protocol/KeyEvent.h"
#include "kit/protocol/MouseButtonEvent.h"
#include "kit/protocol/PenState.h"

namespace vzhost {

// One remote input, a case per kind (in the order the session's dispatch knows them).
namespace hostinput {
struct Move {  // relative motion in points (pointerRelative datagram)
  double dx = 0, dy = 0;
};
struct MoveTo {  // absolute point on the streamed display (pointerAbsolute datagram)
  zuzoze::NormalizedPoint point;
};
struct Button {  // "button" message
  zuzoze::MouseButtonEvent event;
};
struct Scroll {  // pixels (scroll datagram)
  double dx = 0, dy = 0;
  zuzoze::ScrollPhase phase = zuzoze::ScrollPhase::none;
  zuzoze::MomentumPhase momentum = zuzoze::MomentumPhase::none;
};
struct Gesture {  // "gesture" message, and the zoom datagram as kind zoom
  zuzoze::GestureEvent event;
};
struct Key {  // "key" message
  zuzoze::KeyEvent event;
};
struct Text {  // "text" message, UTF-8
  std::string text;
};
struct Wheel {  // 120ths of a notch (wheel datagram)
  int dx = 0, dy = 0;
};
struct MouseMotion {  // raw mouse motion in points (mouseMotion datagram)
  int dx = 0, dy = 0;
};
struct Pen {  // "pen" message
  zuzoze::PenState state;
};
struct PenSample {  // the pen self-test
  std::uint16_t sequence = 0;
  zuzoze::PenSample sample;
};
struct PenDatagram {  // pen datagram
  zuzoze::PenDatagram datagram;
};
}  // namespace hostinput

using HostInputEvent =
    std::variant<hostinput::Move, hostinput::MoveTo, hostinput::Button, hostinput::Scroll, hostinput::Gesture,
                 hostinput::Key, hostinput::Text, hostinput::Wheel, hostinput::MouseMotion, hostinput::Pen,
                 hostinput::PenSample, hostinput::PenDatagram>;

class InputSink {
 public:
  virtual ~InputSink() = default;
  // One input at a time, in order: the filters in front of the input worker on the session's
  // receive thread, the injector behind it on the session's input thread.
  virtual void handle(const HostInputEvent& event) = 0;
};

// Passes on only the inputs of features the client negotiated: the wheel and raw mouse motion
// need "mouse", the pen (messages and datagrams) "pen".
class FeatureGate final : public InputSink {
 public:
  FeatureGate(std::function<bool(std::string_view feature)> negotiated, InputSink& next)
      : negotiated_(std::move(negotiated)), next_(next) {}
  void handle(const HostInputEvent& event) override;

 private:
  const std::function<bool(std::string_view)> negotiated_;
  InputSink& next_;
};

// After a key, a click or a gesture has gone on, tells `note` (the session then follows the
// window in use). The input goes first: the note never delays it.
class FocusNote final : public InputSink {
 public:
  FocusNote(InputSink& next, std::function<void()> note) : next_(next), note_(std::move(note)) {}
  void handle(const HostInputEvent& event) override;

 private:
  InputSink& next_;
  const std::function<void()> note_;
};

}  // namespace vzhost
