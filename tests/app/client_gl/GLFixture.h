#pragma once
// Shared by the client's real-window tests: the test's X server and synthetic pictures.
#include <QImage>
#include <cstdint>
#include <memory>
#include <vector>

#include "kit/media/VideoDecoding.h"
#include "tests/app/host/XServer.h"

namespace vztest {

inline XServer* glDisplay = nullptr;

// A picture whose left half is one colour and right half another, given as
// limited-range 8-bit Y, Cb, Cr; 10-bit layouts hold the same values times 4.
inline std::shared_ptr<const zuzoze::DecodedPicture> halves(int width, int height, zuzoze::PictureFormat format,
                                                             std::array<int, 3> left, std::array<int, 3> right) {
  using zuzoze::PictureFormat;
  auto p = std::make_shared<zuzoze::DecodedPicture>();
  p->width = width;
  p->height = height;
  p->format = format;
  const bool full = format == PictureFormat::yuv444p || format == PictureFormat::yuv444p10;
  const bool wide = format == PictureFormat::yuv420p10 || format == PictureFormat::yuv444p10;
  const int bytes = wide ? 2 : 1;
  auto storage = std::make_shared<std::vector<std::vector<std::uint8_t>>>(3);
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane == 0 || full ? width : (width + 1) / 2;
    const int h = plane == 0 || full ? height : (height + 1) / 2;
    const int stride = w * bytes + 4 * bytes;  // rows wider than the picture, as decoders leave them
    auto& data = (*storage)[plane];
    data.assign(std::size_t(stride * h), 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int v = (x < w / 2 ? left : right)[plane] * (wide ? 4 : 1);
        if (wide) {
          data[std::size_t(y * stride + x * 2)] = std::uint8_t(v & 0xFF);
          data[std::size_t(y * stride + x * 2 + 1)] = std::uint8_t(v >> 8);
        } else {
          data[std::size_t(y * stride + x)] = std::uint8_t(v);
        }
      }
    p->planes[plane] = data.data();
    p->strides[plane] = stride;
  }
  p->owner = storage;
  return p;
}

inline constexpr std::array<int, 3> white{235, 128, 128};
inline constexpr std::array<int, 3> red{63, 102, 240};  // BT.709, limited range

}  // namespace vztest
