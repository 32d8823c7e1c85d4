#pragma once
// A picture scaled to another size (BGRA to BGRA, bilinear) into a pool of its own, for previews:
// what both desktop backends' grabs do when asked for a size other than the picture's.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/PixelBuffer.h"
#include "platform/linux/Handles.h"

namespace platform {

class PictureScaler {
 public:
  // The w x h picture at `data` (rows `stride` bytes apart) at outW x outH; null when it cannot be made.
  std::shared_ptr<PixelBuffer> scale(const std::uint8_t* data, std::size_t stride, int w, int h, int outW, int outH);

 private:
  std::shared_ptr<PixelBufferPool> pool_;
  UniqueSwsContext scaler_;
};

}  // namespace platform
