// Picture helpers over libswscale and libjpeg(-turbo).
#include "platform/Picture.h"

#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>

extern "C" {
#include <libswscale/swscale.h>
}

namespace platform {

std::shared_ptr<PixelBuffer> makePicture(int width, int height) {
  auto pool = PixelBufferPool::make(width, height, PixelFormat::bgra8, 0);
  return pool ? pool->take() : nullptr;
}

std::shared_ptr<PixelBuffer> scaledPicture(const PixelBuffer& source, int width, int height) {
  if (width < 1 || height < 1 || source.width() < 1 || source.height() < 1 || source.format() != PixelFormat::bgra8)
    return nullptr;
  auto out = makePicture(width, height);
  if (!out) return nullptr;
  SwsContext* sws = sws_getContext(source.width(), source.height(), AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_BGRA,
                                   SWS_AREA, nullptr, nullptr, nullptr);
  if (!sws) return nullptr;
  const std::uint8_t* src[4] = {source.data(), nullptr, nullptr, nullptr};
  int srcStride[4] = {static_cast<int>(source.stride()), 0, 0, 0};
  std::uint8_t* dst[4] = {out->data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {static_cast<int>(out->stride()), 0, 0, 0};
  sws_scale(sws, src, srcStride, 0, source.height(), dst, dstStride);
  sws_freeContext(sws);
  return out;
}

namespace {
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
void onJpegError(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
}  // namespace

std::optional<std::vector<std::uint8_t>> jpegBytes(const PixelBuffer& picture, int quality) {
  if (picture.width() < 1 || picture.height() < 1 || picture.format() != PixelFormat::bgra8) return std::nullopt;
  jpeg_compress_struct c{};
  JpegError err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onJpegError;
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // Nothing below may own resources other than `c` and `mem`: a libjpeg error jumps back here.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(mem);
    return std::nullopt;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(picture.width());
  c.image_height = static_cast<JDIMENSION>(picture.height());
  c.input_components = 4;
  c.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality < 1 ? 1 : quality > 100 ? 100 : quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(picture.row(static_cast<int>(c.next_scanline)));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<std::uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

}  // namespace platform
