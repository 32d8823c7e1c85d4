#pragma once
// Opening an X display for the platform layer: Xlib made thread-safe, and a refused request
// an ordinary failure instead of the end of the process.
#include <X11/Xlib.h>

#include <string>

namespace platform::x11 {

// `name` empty: $DISPLAY. Null when the display cannot be opened.
Display* openDisplay(const std::string& name);

}  // namespace platform::x11
