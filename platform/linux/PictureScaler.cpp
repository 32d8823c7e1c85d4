#include "platform/linux/PictureScaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace platform {

std::shared_ptr<PixelBuffer> PictureScaler::scale(const std::uint8_t* data, std::size_t stride, int w, int h, int outW,
                                                  int outH) {
  if (!data || w <= 0 || h <= 0 || outW <= 0 || outH <= 0) return nullptr;
  if (!pool_ || pool_->width() != outW || pool_->height() != outH)
    pool_ = PixelBufferPool::make(outW, outH, PixelFormat::bgra8);
  std::shared_ptr<PixelBuffer> out = pool_ ? pool_->take() : nullptr;
  if (!out) return nullptr;
  scaler_.reset(sws_getCachedContext(scaler_.release(), w, h, AV_PIX_FMT_BGRA, outW, outH, AV_PIX_FMT_BGRA,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr));
  const std::uint8_t* src[1] = {data};
  const int srcStride[1] = {static_cast<int>(stride)};
  std::uint8_t* dst[1] = {out->data()};
  const int dstStride[1] = {static_cast<int>(out->stride())};
  if (!scaler_ || sws_scale(scaler_.get(), src, srcStride, 0, h, dst, dstStride) != outH) return nullptr;
  return out;
}

}  // namespace platform
