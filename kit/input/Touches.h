#pragma once
// Raw touches on a trackpad-like surface: touch identifier to position.
#include <map>

#include "kit/input/Geometry.h"

namespace zuzoze {

using Touches = std::map<int, Point>;

// The mean movement, over the identifiers present in both, from `before` to
// `now`; zero when they share none.
Vector centroidDelta(const Touches& now, const Touches& before);

}  // namespace zuzoze
