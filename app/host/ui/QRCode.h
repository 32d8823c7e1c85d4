#pragma once
// The QR picture of a text (the pairing link): error correction level L, one module of quiet
// zone, scaled by whole pixels for a display of two pixels per point.
#include <QImage>
#include <string>

namespace vzhost::QRCode {

// The picture, at most `size` points across (twice that in pixels, device pixel ratio 2)
// unless the code alone is wider; a null image when the text cannot be encoded.
QImage image(const std::string& text, double size);
// The whole-pixel scale of a generator output `outputWidth` pixels wide for `size` points.
int scaleFor(int outputWidth, double size);

}  // namespace vzhost::QRCode
