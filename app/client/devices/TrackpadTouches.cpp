#include "app/client/devices/TrackpadTouches.h"

namespace vzclient {

using namespace zuzoze;

std::vector<SwipeAction> TrackpadTouches::changed(const Touches& touches) { return swipes_.update(touches); }

std::vector<SwipeAction> TrackpadTouches::end() { return swipes_.update({}); }

std::vector<SwipeAction> TrackpadTouches::scripted(int n, const std::vector<std::pair<double, double>>& steps) {
  std::vector<SwipeAction> out;
  double ox = 0, oy = 0;
  auto feed = [&] {
    Touches t;
    for (int j = 0; j < n; ++j) t[j] = Point{100 + 50.0 * j + ox, 100 + oy};
    auto a = swipes_.update(t);
    out.insert(out.end(), a.begin(), a.end());
  };
  feed();
  for (auto& [dx, dy] : steps) {
    ox += dx;
    oy += dy;
    feed();
  }
  auto last = swipes_.update({});
  out.insert(out.end(), last.begin(), last.end());
  return out;
}

}  // namespace vzclient
