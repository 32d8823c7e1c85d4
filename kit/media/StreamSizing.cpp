#include "kit/media/StreamSizing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zuzoze {

namespace {
// Finite, non-negative factors only, so a bad input never reaches undefined
// conversions; no caller passes such values.
double sane(double v, double fallback) { return std::isfinite(v) && v > 0 ? v : fallback; }

std::int64_t evenSide(double v) {
  std::int64_t side = std::isfinite(v) && v < 1e9 ? static_cast<std::int64_t>(v) : 64;
  side &= ~std::int64_t{1};
  return std::max<std::int64_t>(side, 64);
}
}  // namespace

PixelSize StreamSizing::streamSize(PixelSize viewport, std::optional<double> sourceAspect, std::int64_t maxPixels,
                                   double scale, std::optional<std::pair<double, double>> sourcePixels) {
  scale = sane(scale, 1);
  double w = scale * static_cast<double>(std::max<std::int64_t>(viewport.width, 64));
  double h = scale * static_cast<double>(std::max<std::int64_t>(viewport.height, 64));
  if (sourceAspect && std::isfinite(*sourceAspect) && *sourceAspect > 0) {
    if (*sourceAspect < w / h) {
      w = h * *sourceAspect;
    } else {
      h = w / *sourceAspect;
    }
  }
  const double k = std::min(static_cast<double>(maxDimension) / std::max(w, h), 1.0);
  w *= k;
  h *= k;
  const double area = static_cast<double>(std::max<std::int64_t>(maxPixels, 1));
  const double r = std::min(std::sqrt(area / (w * h)), 1.0);
  w *= r;
  h *= r;
  if (sourcePixels && sourcePixels->first > 0 && sourcePixels->second > 0) {
    const double v = std::min({1.0, sourcePixels->first / w, sourcePixels->second / h});
    w *= v;
    h *= v;
  }
  return {evenSide(w), evenSide(h)};
}

bool StreamSizing::keeps(PixelSize stream, PixelSize wanted) {
  return std::llabs(stream.width - wanted.width) <= keptDrift && std::llabs(stream.height - wanted.height) <= keptDrift;
}

}  // namespace zuzoze
