#include "app/host/ui/QRCode.h"

#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace vzhost::QRCode {

namespace {
constexpr int quietZone = 1;
}

int scaleFor(int outputWidth, double size) {
  if (outputWidth <= 0) return 1;
  return std::max(1, static_cast<int>(std::floor(2.0 * size / outputWidth)));
}

QImage image(const std::string& text, double size) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_L),
      &QRcode_free);
  if (!code) return {};
  const int modules = code->width;
  const int output = modules + 2 * quietZone;
  const int scale = scaleFor(output, size);
  QImage picture(output * scale, output * scale, QImage::Format_Grayscale8);
  if (picture.isNull()) return {};
  picture.fill(255);
  for (int y = 0; y < modules; ++y)
    for (int x = 0; x < modules; ++x) {
      if (!(code->data[y * modules + x] & 1)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        auto* row = picture.scanLine((y + quietZone) * scale + dy);
        std::fill_n(row + (x + quietZone) * scale, scale, 0);
      }
    }
  picture.setDevicePixelRatio(2.0);
  return picture;
}

}  // namespace vzhost::QRCode
