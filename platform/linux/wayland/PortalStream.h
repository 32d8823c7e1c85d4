#pragma once
// One monitor the portal session shares, as its stream: the PipeWire node and the monitor's place,
// name and units. Apart from the session, for those that read streams and never the session.
#include <cstdint>
#include <string>

namespace platform {

struct PortalStream {
  std::uint32_t node = 0;  // the PipeWire node
  int x = 0, y = 0, width = 0, height = 0;  // the monitor in the desktop's logical coordinates
  // The monitor shown, by the compositor's name of its connector; empty where it does not say.
  std::string monitor;
  // The desktop's name of the monitor for people ("Built-in display"), and whether its layout makes
  // it the primary one; empty and false where it does not say.
  std::string title;
  bool primary = false;
  // What the desktop's absolute motion counts per point of this monitor (StreamMotion.h).
  double motionScale = 1;
  bool operator==(const PortalStream&) const = default;
};

}  // namespace platform
