#pragma once
// The gestures of a desktop whose window manager the X server's window list names (on Wayland,
// XWayland's): the list is opened at the first overview and kept.
#include <memory>
#include <string>

#include "platform/DesktopGestures.h"

namespace platform::desktops {

// `display`: the X display whose list it is ("" for $DISPLAY).
std::unique_ptr<DesktopGestures> windowListGestures(std::string display, std::string compositor, std::string rotation);

}  // namespace platform::desktops
