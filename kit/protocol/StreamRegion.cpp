#include "kit/protocol/StreamRegion.h"

#include <cmath>

#include "kit/protocol/Json.h"

namespace zuzoze {

std::optional<StreamRegion> StreamRegion::normalized() const {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height)) return std::nullopt;
  auto side = [](double v) {
    if (v <= 0.01) v = 0.01;
    if (v > 1) v = 1;
    return v;
  };
  const double w = side(width), h = side(height);
  if (w >= 0.999 && h >= 0.999) return std::nullopt;
  auto origin = [](double v, double limit) {
    if (v <= 0) v = 0;
    if (v > limit) v = limit;
    return v;
  };
  return StreamRegion{origin(x, 1 - w), origin(y, 1 - h), w, h};
}

ZUZOZE_JSON_FIELDS(StreamRegion, json::field("x", &StreamRegion::x), json::field("y", &StreamRegion::y),
                   json::field("width", &StreamRegion::width), json::field("height", &StreamRegion::height))

}  // namespace zuzoze
