#include "app/client/TrackpadTouches.h"

#include <algorithm>

#include "app/client/PlimSettings.h"

namespace vzclient {

using namespace zuzoze;

std::vector<SwipeAction> TrackpadTouches::changed(const Touches& touches) {
  return filtered(swipes_.update(touches), int(touches.size()));
}

std::vector<SwipeAction> TrackpadTouches::end() { return filtered(swipes_.update({}), 0); }

std::vector<SwipeAction> TrackpadTouches::filtered(const std::vector<SwipeAction>& actions, int n) {
  if (n > 2) fingers_ = std::max(fingers_, std::min(n, 4));
  std::vector<SwipeAction> out;
  for (auto& a : actions) {
    using K = SwipeAction::Kind;
    bool drop = false;
    switch (a.kind) {
      case K::switchApp: drop = desktopTakes(3, true); break;
      case K::desktop: drop = desktopTakes(4, true); break;
      case K::taskView:
      case K::showDesktop:
      case K::switchAppDone: drop = desktopTakes(fingers_, false); break;
    }
    if (!drop) out.push_back(a);
  }
  if (n < 3) fingers_ = 0;
  return out;
}

std::vector<SwipeAction> TrackpadTouches::scripted(int n, const std::vector<std::pair<double, double>>& steps) {
  std::vector<SwipeAction> out;
  double ox = 0, oy = 0;
  auto feed = [&] {
    Touches t;
    for (int j = 0; j < n; ++j) t[j] = Point{100 + 50.0 * j + ox, 100 + oy};
    auto a = filtered(swipes_.update(t), n);
    out.insert(out.end(), a.begin(), a.end());
  };
  feed();
  for (auto& [dx, dy] : steps) {
    ox += dx;
    oy += dy;
    feed();
  }
  auto last = filtered(swipes_.update({}), 0);
  out.insert(out.end(), last.begin(), last.end());
  return out;
}

bool TrackpadTouches::desktopTakes(int fingers, bool sideways) {
  const QString key = QString("trackpad/Trackpad") + (fingers < 4 ? "Three" : "Four") + "Finger" +
                      (sideways ? "Horiz" : "Vert") + "SwipeGesture";
  auto& d = UserDefaults::standard();
  if (auto v = d.integer(key); v && *v != 0) return true;
  if (fingers == 3 && d.boolean("trackpad/TrackpadThreeFingerDrag").value_or(false)) return true;
  return false;
}

std::string TrackpadTouches::summary() {
  const bool three = !(desktopTakes(3, false) && desktopTakes(3, true));
  const bool four = !(desktopTakes(4, false) && desktopTakes(4, true));
  if (three && four) return "Three- and four-finger swipes go to the host.";
  if (three) return "Three-finger swipes go to the host; the desktop keeps four fingers.";
  if (four) return "Four-finger swipes go to the host; the desktop keeps three fingers.";
  return "The desktop uses three- and four-finger swipes itself: choose four fingers, or off, in its touchpad settings, "
         "and the others go to the host.";
}

}  // namespace vzclient
