#include "kit/input/ViewZoom.h"

#include <algorithm>

namespace zuzoze {

namespace {
constexpr double kThreshold = 1.001;
constexpr double kRegionFactor = 1.5;
constexpr double kWholeSide = 0.999;
constexpr double kTolerance = 0.0005;
constexpr double kCoarsest = 1.34;

double clampTo(double v, double hi) { return std::clamp(v, 0.0, std::max(hi, 0.0)); }
}  // namespace

ViewZoom::ViewZoom(const std::optional<StreamRegion>& region) {
  if (!region) return;
  if (auto n = region->normalized()) {
    // A region narrower than the deepest zoom (the host's description may say
    // anything) shows at the deepest zoom, still on the display.
    scale = std::min(1 / n->width, maximum);
    x = clampOrigin(n->x);
    y = clampOrigin(n->y);
  }
}

double ViewZoom::clampOrigin(double v) const { return clampTo(v, 1 - span()); }

double ViewZoom::detail() const {
  if (scale <= 1.05) return 1;
  if (scale <= 1.5) return 1.5;
  if (scale <= 2) return 2;
  if (scale <= 3) return 3;
  return 4;
}

ViewZoom ViewZoom::pinched(double factor, double fx, double fy) const {
  double s = scale * factor;
  if (!(s > 1)) s = 1;  // also catches a factor that is not a number
  if (s > maximum) s = maximum;
  if (s <= kThreshold) s = 1;
  ViewZoom z(s, 0, 0);
  z.x = z.clampOrigin(x + fx / scale - fx / s);
  z.y = z.clampOrigin(y + fy / scale - fy / s);
  return z;
}

ViewZoom ViewZoom::centred(double cx, double cy) const {
  return {scale, clampOrigin(cx - span() / 2), clampOrigin(cy - span() / 2)};
}

ViewZoom ViewZoom::moved(double dx, double dy) const { return {scale, clampOrigin(x + dx), clampOrigin(y + dy)}; }

bool ViewZoom::shows(double px, double py) const {
  return px >= x && px <= x + span() && py >= y && py <= y + span();
}

ViewZoom ViewZoom::following(double px, double py, double margin) const {
  if (!magnified()) return *this;
  const double s = span(), mm = margin * s;
  ViewZoom z = *this;
  if (px < x + mm) {
    z.x = px - mm;
  } else if (px > x + s - mm) {
    z.x = px - s + mm;
  }
  if (py < y + mm) {
    z.y = py - mm;
  } else if (py > y + s - mm) {
    z.y = py - s + mm;
  }
  z.x = clampOrigin(z.x);
  z.y = clampOrigin(z.y);
  return z;
}

ViewZoom ViewZoom::carried(Point a, Point b, double margin) const {
  if (!magnified()) return *this;
  const double k = 1 - 1 / scale;
  const ViewZoom z(scale, clampOrigin(x + (b.x - a.x) * k), clampOrigin(y + (b.y - a.y) * k));
  return z.following(b.x, b.y, margin);
}

std::optional<StreamRegion> ViewZoom::regionToRequest() const {
  if (!magnified()) return std::nullopt;
  const double side = kRegionFactor * span();
  if (side >= kWholeSide) return std::nullopt;
  const double margin = regionMargin * span();
  return StreamRegion{clampTo(x - margin, 1 - side), clampTo(y - margin, 1 - side), side, side};
}

bool ViewZoom::served(const std::optional<StreamRegion>& region) const {
  if (!magnified() || kRegionFactor * span() >= kWholeSide) return !region.has_value();
  const StreamRegion r = region.value_or(StreamRegion::whole);
  const double s = span();
  if (x < r.x - kTolerance || y < r.y - kTolerance || x + s > r.x + r.width + kTolerance ||
      y + s > r.y + r.height + kTolerance) {
    return false;
  }
  // Not much coarser than wanted; only the width is compared.
  return r.width <= kCoarsest * (kRegionFactor * s);
}

Rect ViewZoom::place(const Rect& r, const Rect& b) const {
  return {b.minX() + b.width * scale * (r.minX() - x), b.minY() + b.height * scale * (r.minY() - y),
          r.width * b.width * scale, r.height * b.height * scale};
}

std::optional<Point> ViewZoom::displayPoint(Point p, const Rect& b) const {
  if (!(b.width > 0) || !(b.height > 0)) return std::nullopt;
  return Point{x + (p.x - b.minX()) / b.width / scale, y + (p.y - b.minY()) / b.height / scale};
}

}  // namespace zuzoze
