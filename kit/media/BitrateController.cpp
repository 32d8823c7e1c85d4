#include "kit/media/BitrateController.h"

#include <algorithm>

namespace zuzoze {

BitrateController::BitrateController(std::int64_t width, std::int64_t height, std::int64_t fps, double bitsPerPixel,
                                     std::int64_t minimum, std::int64_t maximum)
    : minimum(minimum), maximum(maximum), bitsPerPixel(bitsPerPixel), size{width, height, fps} {
  targetRate = target(width, height, fps, bitsPerPixel, minimum, maximum);
  current = targetRate;
}

std::int64_t BitrateController::target(std::int64_t width, std::int64_t height, std::int64_t fps,
                                       double bitsPerPixel, std::int64_t minimum, std::int64_t maximum) {
  const std::int64_t pixels = width * height * fps;
  const auto automatic = static_cast<std::int64_t>(bitsPerPixel * static_cast<double>(pixels));
  return std::min(std::max(automatic, minimum), maximum);
}

std::int64_t BitrateController::reckonedTarget() const {
  if (requested) return std::min(*requested, requestedMaximum);
  return target(size.width, size.height, size.fps, bitsPerPixel, minimum, maximum);
}

std::int64_t BitrateController::cutFloor() const {
  if (requested) return std::min(minimum, std::min(*requested, requestedMaximum));
  return minimum;
}

void BitrateController::setStream(std::int64_t width, std::int64_t height, std::int64_t fps,
                                  std::optional<double> newBitsPerPixel, std::optional<std::int64_t> newMinimum) {
  if (newBitsPerPixel) bitsPerPixel = *newBitsPerPixel;
  if (newMinimum) minimum = std::min(*newMinimum, maximum);
  size = {width, height, fps};
  targetRate = reckonedTarget();
  // After a refusal a larger picture does not raise the rate at once; tick climbs to it.
  current = lastDrop == -std::numeric_limits<double>::infinity() ? targetRate : std::min(targetRate, current);
}

std::int64_t BitrateController::setRequested(std::optional<std::int64_t> value, double at) {
  requested = value;
  targetRate = reckonedTarget();
  current = at - lastDrop > 3.0 ? targetRate : std::min(targetRate, current);
  return current;
}

std::int64_t BitrateController::dropped(double at) {
  if (at - lastDrop > 0.5) {
    current = std::max(cutFloor(), static_cast<std::int64_t>(static_cast<double>(current) * 0.7));
  }
  lastDrop = at;
  return current;
}

std::optional<std::int64_t> BitrateController::tick(double at) {
  if (!(current < targetRate && at - lastDrop > 3.0 && at - lastIncrease >= 1.0)) return std::nullopt;
  lastIncrease = at;
  current = std::min(static_cast<std::int64_t>(static_cast<double>(current) * 1.08) + 1, targetRate);
  return current;
}

}  // namespace zuzoze
