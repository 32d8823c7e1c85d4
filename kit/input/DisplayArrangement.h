#pragma once
// Lays the host's displays out as tiles in a panel, keeping their arrangement.
#include <vector>

#include "kit/input/Geometry.h"

namespace zuzoze::DisplayArrangement {

// One tile per display rectangle, in input order: the union of the displays
// scaled to fit the padded panel, centred, each tile inset by up to gap / 2.
std::vector<Rect> fit(const std::vector<Rect>& displays, Size panel, double padding, double gap);

}  // namespace zuzoze::DisplayArrangement
