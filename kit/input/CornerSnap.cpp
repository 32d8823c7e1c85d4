#include "kit/input/CornerSnap.h"

#include <algorithm>
#include <cmath>

namespace zuzoze::CornerSnap {

Vector velocity(const std::vector<TrailSample>& trail, double letGoAt) {
  if (trail.empty()) return {};
  const auto& first = trail.front();
  const auto& last = trail.back();
  const double span = last.time - first.time;
  if (span > 0.01 && letGoAt - last.time < 0.05) return (last.point - first.point) / span;
  return {};
}

Point rest(Point center, Vector v) { return center + v * carry; }

std::optional<Screen> screen(Point p, const std::vector<Screen>& screens) {
  if (screens.empty()) return std::nullopt;
  for (const auto& s : screens) {
    if (s.frame.contains(p)) return s;
  }
  const Screen* best = nullptr;
  double bestDistance = 0;
  for (const auto& s : screens) {
    const double dx = std::max({s.frame.minX() - p.x, p.x - s.frame.maxX(), 0.0});
    const double dy = std::max({s.frame.minY() - p.y, p.y - s.frame.maxY(), 0.0});
    const double d = std::hypot(dx, dy);
    if (!best || d < bestDistance) {
      best = &s;
      bestDistance = d;
    }
  }
  return *best;
}

std::optional<Rect> frame(Size size, Point p, const std::vector<Screen>& screens, double margin) {
  const auto s = screen(p, screens);
  if (!s) return std::nullopt;
  const Rect& v = s->visible;
  const double x = p.x > v.midX() ? v.maxX() - size.width - margin : v.minX() + margin;
  const double y = p.y > v.midY() ? v.maxY() - size.height - margin : v.minY() + margin;
  return Rect{x, y, size.width, size.height};
}

}  // namespace zuzoze::CornerSnap
