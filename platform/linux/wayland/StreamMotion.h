#pragma once
// How the desktop's absolute pointer motion addresses one shared monitor: which stream the call
// names, the units it counts, and the part of the desktop it accepts. The one place that knows
// it; everything it reads the desktop announced (the streams' places and sizes, GNOME's layout
// mode and each monitor's scale), the rest is in the desktop's table of facts.
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/linux/wayland/DesktopFacts.h"
#include "platform/linux/wayland/PortalStream.h"

namespace platform::wayland {

struct StreamMotion {
  std::uint32_t node = 0;  // the stream the call names
  double originX = 0, originY = 0;  // that stream's place on the desktop, in points
  double perPoint = 1;  // the call's units per point
  // The part of the desktop, in points, that an absolute call reaches; a point outside it is
  // refused by the portal (or lands elsewhere) and is reached by relative motion.
  double x = 0, y = 0, width = 0, height = 0;

  bool reaches(double px, double py) const { return px >= x && py >= y && px < x + width && py < y + height; }
  // The call's arguments for a point the call reaches.
  std::pair<double, double> units(double px, double py) const { return {(px - originX) * perPoint, (py - originY) * perPoint}; }
  // The reachable point nearest to one outside.
  std::pair<double, double> nearest(double px, double py) const;
};

// The rule for a point on the monitor `on` shows, `last` being the stream the portal started last.
StreamMotion streamMotion(const DesktopFacts& facts, const PortalStream& on, const PortalStream& last);

// What the desktop's absolute motion counts per point of a monitor at `scale` (as its layout
// says, where it says) in a layout of logical points or not: the scale where the desktop divides
// by it (GNOME's logical layout), else 1.
double motionScale(const DesktopFacts& facts, bool logicalLayout, std::optional<double> scale);

}  // namespace platform::wayland
