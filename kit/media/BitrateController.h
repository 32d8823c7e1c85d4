#pragma once
// The host's video bitrate: an automatic target from picture size, frame rate
// and bits per pixel (or the user's request), a 30 % cut when the link refuses
// a frame, and an 8 % climb per second once three seconds pass without one.
// Times are seconds on the caller's monotonic clock. Not thread-safe: the
// owning session serialises every call.
#include <cstdint>
#include <limits>
#include <optional>

namespace zuzoze {

class BitrateController {
 public:
  struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t fps = 0;
  };

  BitrateController(std::int64_t width, std::int64_t height, std::int64_t fps, double bitsPerPixel,
                    std::int64_t minimum, std::int64_t maximum);

  static std::int64_t target(std::int64_t width, std::int64_t height, std::int64_t fps, double bitsPerPixel,
                             std::int64_t minimum, std::int64_t maximum);

  void setStream(std::int64_t width, std::int64_t height, std::int64_t fps, std::optional<double> bitsPerPixel,
                 std::optional<std::int64_t> minimum);
  std::int64_t setRequested(std::optional<std::int64_t> requested, double at);
  std::int64_t dropped(double at);
  std::optional<std::int64_t> tick(double at);

  std::int64_t minimum = 0;
  std::int64_t maximum = 0;
  double bitsPerPixel = 0;
  std::optional<std::int64_t> requested;
  std::int64_t requestedMaximum = 100'000'000;
  std::int64_t targetRate = 0;  // the rate worked toward
  std::int64_t current = 0;     // the rate in force
  double lastDrop = -std::numeric_limits<double>::infinity();
  double lastIncrease = -std::numeric_limits<double>::infinity();
  Size size;

 private:
  std::int64_t reckonedTarget() const;
  std::int64_t cutFloor() const;
};

}  // namespace zuzoze
