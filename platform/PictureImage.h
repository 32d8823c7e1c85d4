#pragma once
// Decoded pictures (planar YUV from the HEVC decoder) as 8-bit RGBA rows, for
// snapshots and previews: BT.709 limited range for 8-bit pictures, BT.2020 for
// 10-bit ones, as the host's encoder tags them.
#include <cstdint>
#include <vector>

#include "kit/media/VideoDecoding.h"

namespace platform {

// width * height * 4 bytes, rows top to bottom; empty when the conversion fails.
std::vector<std::uint8_t> pictureToRGBA(const zuzoze::DecodedPicture& picture);

}  // namespace platform
