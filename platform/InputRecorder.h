#pragma once
// A listen-only view of the login session's scroll and gesture input. On X11 through
// XInput 2 on the root window: raw wheel buttons (4 to 7), raw motion of smooth-scroll
// valuators and, where the server has XI 2.4, touchpad pinch and swipe gestures. Raw events
// reach every listener whatever grabs are held, and nothing is taken from other clients.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// One field of an event, read as an integer and as a floating-point number.
struct RecordedField {
  int number = 0;
  std::int64_t integer = 0;
  double real = 0;
};

// Field numbers: 0 detail (button, or the number of touches of a gesture), 1 device, 2 source
// device, 3 the event's XI flags, 4 and 5 the root position, 6 and 7 the delta, 8 and 9 the
// unaccelerated delta, 10 the scale, 11 the angle delta; 100 + n valuator n (raw value).
struct RecordedEvent {
  int type = 0;               // the XI event type (15 raw button press, 16 release, 17 raw motion, 27...32 gestures)
  std::uint64_t flags = 0;    // the modifier state (X modifier mask)
  std::vector<RecordedField> fields;
};

class InputRecorder {
 public:
  virtual ~InputRecorder() = default;
  // Handed out by the desktop object (DesktopEnvironment::recorder); none, with the reason, when
  // the display cannot be opened or has no XInput 2.
  // Readable when events may be waiting.
  virtual int fd() const = 0;
  // The scroll and gesture events that arrived since the last call, in order.
  virtual std::vector<RecordedEvent> take() = 0;
};

}  // namespace platform
