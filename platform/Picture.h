#pragma once
// Still pictures for previews: a fresh BGRA picture, an area-averaged scaled copy
// and JPEG bytes (libswscale and libjpeg on Linux).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/PixelBuffer.h"

namespace platform {

// A new BGRA picture of its own memory, uninitialised; null when out of memory or empty.
std::shared_ptr<PixelBuffer> makePicture(int width, int height);

// A copy of a BGRA picture scaled to `width` x `height`; null when either size is below 1.
std::shared_ptr<PixelBuffer> scaledPicture(const PixelBuffer& source, int width, int height);

// The picture as a baseline JPEG of the given quality (1...100); alpha is ignored.
// Nothing when the picture is empty or not BGRA.
std::optional<std::vector<std::uint8_t>> jpegBytes(const PixelBuffer& picture, int quality);

}  // namespace platform
