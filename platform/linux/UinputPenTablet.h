#pragma once
// The pen tablet the X server's desktop object hands out: a uinput device, where /dev/uinput can
// be written.
#include <memory>
#include <string>

#include "platform/PenTablet.h"

namespace platform {

// A virtual display tablet over the whole X screen; null, with the reason in `why`, when
// /dev/uinput cannot be used.
std::unique_ptr<PenTablet> openUinputPenTablet(std::string* why);

}  // namespace platform
