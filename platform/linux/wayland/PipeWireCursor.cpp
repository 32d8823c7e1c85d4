// The cursor as the shared streams' metadata tells it: its place on the desktop and its picture,
// and where the host last put the pointer while no picture says.
#include <spa/buffer/meta.h>

#include <cstring>

#include "platform/linux/wayland/PipeWireCapture.h"

namespace platform::wayland {

namespace {

// The cursor metadata's bitmap (premultiplied, serial 0): nothing where there is none, where it
// does not lie whole inside the metadata's `size` bytes, or is not of 4-byte pixels.
std::optional<CursorImage> cursorBitmap(const spa_meta_cursor* cursor, std::size_t size, int maxSide) {
  if (!cursor || size < sizeof(spa_meta_cursor)) return std::nullopt;
  const std::uint64_t at = cursor->bitmap_offset;
  if (at < sizeof(spa_meta_cursor) || at > size || size - at < sizeof(spa_meta_bitmap)) return std::nullopt;
  spa_meta_bitmap bm;  // copied: the compositor's offset need not be aligned
  std::memcpy(&bm, reinterpret_cast<const std::uint8_t*>(cursor) + at, sizeof bm);
  if (!fourBytePixels(bm.format) || bm.size.width == 0 || bm.size.height == 0 || bm.size.width > std::uint32_t(maxSide) ||
      bm.size.height > std::uint32_t(maxSide) || bm.offset < sizeof(spa_meta_bitmap))
    return std::nullopt;
  const std::int64_t row = std::int64_t(bm.size.width) * 4;
  const std::int64_t stride = bm.stride == 0 ? row : bm.stride;
  if (stride < row) return std::nullopt;
  const std::uint64_t pixels = at + bm.offset;
  if (pixels > size || std::uint64_t(stride) * (bm.size.height - 1) + std::uint64_t(row) > size - pixels)
    return std::nullopt;
  const bool swap = bm.format == SPA_VIDEO_FORMAT_RGBA || bm.format == SPA_VIDEO_FORMAT_RGBx;
  const bool opaque = bm.format == SPA_VIDEO_FORMAT_BGRx || bm.format == SPA_VIDEO_FORMAT_RGBx;
  const auto* px = reinterpret_cast<const std::uint8_t*>(cursor) + pixels;
  CursorImage image;
  image.width = int(bm.size.width), image.height = int(bm.size.height);
  image.hotX = cursor->hotspot.x, image.hotY = cursor->hotspot.y;
  image.argb.resize(std::size_t(image.width) * image.height);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = px + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4;
      const std::uint32_t r = swap ? p[0] : p[2], g = p[1], b = swap ? p[2] : p[0], a = opaque ? 255 : p[3];
      // Premultiplied, as the X cursor image is.
      image.argb[std::size_t(y) * image.width + x] = a << 24 | (r * a / 255) << 16 | (g * a / 255) << 8 | (b * a / 255);
    }
  return image;
}

}  // namespace

CursorState PipeWireCapture::cursor() {
  std::lock_guard f(frameLock_);
  return cursor_;
}
std::optional<std::pair<int, int>> PipeWireCapture::pointer() {
  std::lock_guard f(frameLock_);
  return cursor_.position ? cursor_.position : moved_;
}
void PipeWireCapture::pointerMoved(int x, int y) {
  std::lock_guard f(frameLock_);
  moved_ = {x, y};
}

void PipeWireCapture::readCursor(MonitorStream& m, spa_buffer* buf) {
  spa_meta* meta = spa_buffer_find_meta(buf, SPA_META_Cursor);
  if (!meta || !meta->data || meta->size < sizeof(spa_meta_cursor)) return;
  const auto* mc = static_cast<const spa_meta_cursor*>(meta->data);
  if (!spa_meta_cursor_is_valid(mc)) return;
  auto image = cursorBitmap(mc, meta->size, kCursorMax);
  std::pair<int, int> at;
  {
    std::lock_guard f(frameLock_);
    // In the pictures' pixels, the bitmap and its hot spot too: a scaled monitor's are finer than its place.
    const double sx = m.pixelWidth > 0 ? double(m.portal.width) / m.pixelWidth : 1.0;
    const double sy = m.pixelHeight > 0 ? double(m.portal.height) / m.pixelHeight : 1.0;
    at = std::pair{m.portal.x + int(std::lround(mc->position.x * sx)), m.portal.y + int(std::lround(mc->position.y * sy))};
    cursor_.position = at;
    if (image) {
      image->scale = sx > 0 ? 1 / sx : 1.0;
      image->serial = ++cursor_.serial;
      m.cursor = std::move(image);
    }
    // A stream sends its bitmap only when the shape changed since it last sent one: the pointer
    // back on a monitor of another scale takes the one that monitor sent.
    if (m.cursor && (!cursor_.image || cursor_.image->serial != m.cursor->serial)) cursor_.image = m.cursor;
  }
  portal_.cursorSeen(at.first, at.second);
}

}  // namespace platform::wayland
