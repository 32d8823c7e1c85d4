#pragma once
// How big the host's stream is: the viewport turned into an encoded size, and
// the fixed limits of the data saver.
#include <cstdint>
#include <optional>
#include <utility>

namespace zuzoze {

struct PixelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

struct StreamSizing {
  static constexpr std::int64_t maxDimension = 4096;
  static constexpr std::int64_t maxPixels = 9'216'000;

  // Even sides of at least 64: the viewport scaled, shrunk to the source's
  // aspect, capped to maxDimension and `maxPixels`, never above the source.
  static PixelSize streamSize(PixelSize viewport, std::optional<double> sourceAspect, std::int64_t maxPixels,
                              double scale, std::optional<std::pair<double, double>> sourcePixels);

  // A running stream that close to the size wanted stays: fitting the viewport to the source's
  // shape and to even sides moves a side by a few pixels when a window settles a pixel or two
  // later, and a new stream costs a keyframe and a blink for a picture the client scales anyway.
  static constexpr std::int64_t keptDrift = 4;  // pixels, each side
  static bool keeps(PixelSize stream, PixelSize wanted);
};

struct DataSaver {
  static constexpr double scale = 0.75;
  static constexpr std::int64_t maxPixels = 921'600;
  static constexpr std::int64_t maxFPS = 30;
  static constexpr double bitsPerPixel = 0.03;
  static constexpr std::int64_t minimumBitrate = 250'000;
};

}  // namespace zuzoze
