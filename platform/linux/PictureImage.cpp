// libswscale behind platform/PictureImage.h.
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "platform/linux/Handles.h"
#include "platform/PictureImage.h"

namespace platform {

std::vector<std::uint8_t> pictureToRGBA(const zuzoze::DecodedPicture& p) {
  AVPixelFormat from = AV_PIX_FMT_YUV420P;
  switch (p.format) {
    case zuzoze::PictureFormat::yuv420p: from = AV_PIX_FMT_YUV420P; break;
    case zuzoze::PictureFormat::yuv444p: from = AV_PIX_FMT_YUV444P; break;
    case zuzoze::PictureFormat::yuv420p10: from = AV_PIX_FMT_YUV420P10LE; break;
    case zuzoze::PictureFormat::yuv444p10: from = AV_PIX_FMT_YUV444P10LE; break;
  }
  if (p.width <= 0 || p.height <= 0) return {};
  platform::UniqueSwsContext owned{sws_getContext(p.width, p.height, from, p.width, p.height, AV_PIX_FMT_RGBA,
                                              SWS_BILINEAR, nullptr, nullptr, nullptr)};
  SwsContext* sws = owned.get();
  if (!sws) return {};
  const bool wide = p.bytesPerSample() == 2;
  const int* coefficients = sws_getCoefficients(wide ? SWS_CS_BT2020 : SWS_CS_ITU709);
  int srcRange = 0, dstRange = 1, brightness = 0, contrast = 1 << 16, saturation = 1 << 16;
  sws_setColorspaceDetails(sws, coefficients, srcRange, sws_getCoefficients(SWS_CS_DEFAULT), dstRange, brightness,
                           contrast, saturation);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 4);
  const std::uint8_t* src[4] = {p.planes[0], p.planes[1], p.planes[2], nullptr};
  const int srcStride[4] = {p.strides[0], p.strides[1], p.strides[2], 0};
  std::uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {p.width * 4, 0, 0, 0};
  int rows = sws_scale(sws, src, srcStride, 0, p.height, dst, dstStride);
  if (rows != p.height) return {};
  return out;
}

}  // namespace platform
