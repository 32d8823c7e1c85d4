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

void to_json(Json& j, const StreamRegion& r) {
  j = Json::object();
  json::put(j, "x", r.x);
  json::put(j, "y", r.y);
  json::put(j, "width", r.width);
  json::put(j, "height", r.height);
}

void from_json(const Json& j, StreamRegion& r) {
  json::expectObject(j);
  r.x = json::get<double>(j, "x");
  r.y = json::get<double>(j, "y");
  r.width = json::get<double>(j, "width");
  r.height = json::get<double>(j, "height");
}

}  // namespace zuzoze
