#pragma once
// Places the stowed-session panel in a corner of a screen after a throw: the
// panel travels a little further along its release velocity and snaps into
// the nearest corner of the visible area of the screen under its resting point.
#include <optional>
#include <vector>

#include "kit/input/Geometry.h"

namespace zuzoze::CornerSnap {

struct Screen {
  Rect frame;    // the screen's full area, global points
  Rect visible;  // the part not taken by panels and docks
  bool operator==(const Screen&) const = default;
};

struct TrailSample {
  Point point;
  double time = 0;  // seconds
};

// How far a thrown panel travels, as seconds at its release velocity.
inline constexpr double carry = 0.35;

// Points per second over the trail (oldest first); zero for a drag that
// stopped before release or a trail too short to tell.
Vector velocity(const std::vector<TrailSample>& trail, double letGoAt);
Point rest(Point center, Vector velocity);
// The first screen containing p, else the nearest (the earlier on a tie).
std::optional<Screen> screen(Point p, const std::vector<Screen>& screens);
// The panel's frame in the corner nearest p; a point on a middle line goes
// to the minimum side. Nothing without screens.
std::optional<Rect> frame(Size size, Point nearest, const std::vector<Screen>& screens, double margin);

}  // namespace zuzoze::CornerSnap
