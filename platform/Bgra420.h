#pragma once
// BGRA to 8-bit 4:2:0 YCbCr (BT.709, video range) in one pass over the picture: each pair of
// rows gives two luma rows and one row of each chroma plane, the chroma the mean of its 2x2
// pixels. Several times faster than the general scaler on the encoder's hot path, and sharper
// on coloured text than its point-sampled chroma.
#include <cstddef>
#include <cstdint>

namespace platform {

struct Planes420 {
  std::uint8_t* y;
  std::uint8_t* cb;
  std::uint8_t* cr;
  int yStride, cbStride, crStride;
};

// Converts rows [fromRow, toRow) of a width x height picture (fromRow even; toRow even or the
// height), so that bands of one picture may be converted on several threads. An odd last row
// or column takes its chroma from the pixels it has.
void bgraTo420(const std::uint8_t* bgra, std::size_t stride, int width, int height, int fromRow, int toRow,
               const Planes420& out);

}  // namespace platform
