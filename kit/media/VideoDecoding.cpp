#include "kit/media/VideoDecoding.h"

namespace zuzoze {

const char* pictureFormatName(PictureFormat format) {
  switch (format) {
    case PictureFormat::yuv420p: return "yuv420p";
    case PictureFormat::yuv444p: return "yuv444p";
    case PictureFormat::yuv420p10: return "yuv420p10";
    case PictureFormat::yuv444p10: return "yuv444p10";
  }
  return "?";
}

namespace {
bool isFull(PictureFormat f) { return f == PictureFormat::yuv444p || f == PictureFormat::yuv444p10; }
}  // namespace

int DecodedPicture::chromaWidth() const { return isFull(format) ? width : (width + 1) / 2; }
int DecodedPicture::chromaHeight() const { return isFull(format) ? height : (height + 1) / 2; }

int DecodedPicture::bytesPerSample() const {
  return format == PictureFormat::yuv420p10 || format == PictureFormat::yuv444p10 ? 2 : 1;
}

int DecodedPicture::sample(int p, int x, int y) const {
  const std::uint8_t* row = planes[static_cast<std::size_t>(p)] + static_cast<std::ptrdiff_t>(y) * strides[static_cast<std::size_t>(p)];
  if (bytesPerSample() == 1) return row[x];
  return row[2 * x] | (row[2 * x + 1] << 8);
}

}  // namespace zuzoze
