#include "app/client/devices/TrackpadTouches.h"

namespace vzclient {

using namespace zuzoze;

std::vector<SwipeAction> TrackpadTouches::moved(int fingers, Point offset) {
  Touches t;
  for (int j = 0; j < fingers; ++j) t[j] = Point{100 + 50.0 * j + offset.x, 100 + offset.y};
  return swipes_.update(t);
}

std::vector<SwipeAction> TrackpadTouches::end() { return swipes_.update({}); }

std::vector<SwipeAction> TrackpadTouches::scripted(int n, const std::vector<std::pair<double, double>>& steps) {
  std::vector<SwipeAction> out;
  Point offset{0, 0};
  auto take = [&out](const std::vector<SwipeAction>& a) { out.insert(out.end(), a.begin(), a.end()); };
  take(moved(n, offset));
  for (auto& [dx, dy] : steps) {
    offset = offset + Vector{dx, dy};
    take(moved(n, offset));
  }
  take(end());
  return out;
}

}  // namespace vzclient
