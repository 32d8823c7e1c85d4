#pragma once
// A monitor the compositor made for the host (a virtual monitor), as the capture takes it. Its
// stream is on the default PipeWire remote (the portal's remote shows only what the user shared),
// it takes the size the capture asks for in the format negotiation, and it is listed right of the
// shared monitors.
#include <cstdint>
#include <functional>

namespace platform::wayland {

struct MadeMonitor {
  std::uint32_t id = 0;    // its display id
  std::uint32_t node = 0;  // the PipeWire node
  int width = 0, height = 0;
  std::function<void(double x, double y)> pointerMotion;  // in its own pixels
};

}  // namespace platform::wayland
