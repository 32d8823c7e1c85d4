#pragma once
// Which monitor each shared stream shows, where the compositor says (GNOME's monitor layout): the
// portal hands over a stream's place and size, not its monitor.
#include <vector>

#include "platform/PortalSession.h"

namespace platform::wayland {

// Sets each stream's `monitor` to the connector of the monitor at its place; the others stay
// unnamed. One D-Bus call of bounded time: never on the main thread.
void nameMonitors(std::vector<PortalStream>& streams);

}  // namespace platform::wayland
