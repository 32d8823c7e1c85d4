#include "platform/linux/wayland/StreamMotion.h"

#include <algorithm>

namespace platform::wayland {

namespace {
// The nearest point inside a reach is this far from its right and bottom edges: the edge itself
// belongs to the next monitor.
constexpr double kInside = 1.0 / 64;
}  // namespace

std::pair<double, double> StreamMotion::nearest(double px, double py) const {
  return {std::clamp(px, x, std::max(x, x + width - kInside)), std::clamp(py, y, std::max(y, y + height - kInside))};
}

StreamMotion streamMotion(const DesktopFacts& facts, const PortalStream& on, const PortalStream& last) {
  StreamMotion m;
  // Where the portal places every point on the last stream it started (KDE 5.27), that stream is
  // named and its monitor is all an absolute move reaches.
  const PortalStream& named = facts.motionHonoursStream ? on : last;
  m.node = named.node;
  m.originX = named.x, m.originY = named.y;
  m.perPoint = named.motionScale > 0 ? named.motionScale : 1;
  // The portal takes no point past the size it announced for the stream, counted in the call's
  // units: on a monitor whose scale the desktop divides by, only that size over the scale.
  m.x = named.x, m.y = named.y;
  m.width = named.width / m.perPoint, m.height = named.height / m.perPoint;
  return m;
}

double motionScale(const DesktopFacts& facts, bool logicalLayout, std::optional<double> scale) {
  if (!facts.motionDividedByScale || !logicalLayout || !scale || !(*scale > 0)) return 1;
  return *scale;
}

}  // namespace platform::wayland
