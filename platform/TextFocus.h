#pragma once
// Whether an editable text input has the keyboard focus, asked of the accessibility bus
// (AT-SPI). Callable from any thread; calls are serialised, and each request to an
// application is bounded by a 0.25-second time-out.
#include <string>

namespace platform {

struct TextFocus {
  bool editable = false;
  std::string detail;  // what was seen, for the log: "entry in Notes", "push button in Files", ...
};

TextFocus focusedTextInput();

}  // namespace platform
