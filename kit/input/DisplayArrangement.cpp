#include "kit/input/DisplayArrangement.h"

#include <algorithm>

namespace zuzoze::DisplayArrangement {

std::vector<Rect> fit(const std::vector<Rect>& displays, Size panel, double p, double g) {
  if (displays.empty()) return {};
  double minX = displays.front().minX(), minY = displays.front().minY();
  double maxX = displays.front().maxX(), maxY = displays.front().maxY();
  for (const auto& r : displays) {
    minX = std::min(minX, r.minX());
    minY = std::min(minY, r.minY());
    maxX = std::max(maxX, r.maxX());
    maxY = std::max(maxY, r.maxY());
  }
  const Rect u{minX, minY, maxX - minX, maxY - minY};
  const Rect area{p, p, std::max(panel.width - 2 * p, 1.0), std::max(panel.height - 2 * p, 1.0)};
  if (!(u.width > 0) || !(u.height > 0)) return std::vector<Rect>(displays.size(), area);
  const double s = std::min(area.height / u.height, area.width / u.width);
  const double ox = area.minX() + (area.width - u.width * s) / 2;
  const double oy = area.minY() + (area.height - u.height * s) / 2;
  std::vector<Rect> tiles;
  tiles.reserve(displays.size());
  for (const auto& r : displays) {
    const double d = std::min(0.25 * s * std::min(r.width, r.height), g / 2);
    tiles.push_back({ox + s * (r.minX() - u.minX()) + d, oy + s * (r.minY() - u.minY()) + d, s * r.width - 2 * d,
                     s * r.height - 2 * d});
  }
  return tiles;
}

}  // namespace zuzoze::DisplayArrangement
