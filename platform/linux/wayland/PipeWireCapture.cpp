// A stream per shared monitor on the portal's PipeWire remote: what the monitors and their
// pictures are, frames copied once into BGRA, and the cursor from the streams' metadata.
#include "platform/linux/wayland/PipeWireCapture.h"

#include <spa/buffer/meta.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "platform/linux/wayland/DesktopFacts.h"
#include "platform/linux/wayland/KdeOutputOrder.h"
#include "platform/linux/wayland/MonitorStream.h"

namespace platform::wayland {

namespace {

// How long a grab waits for a new stream's first frame.
constexpr auto kFirstFrameWait = std::chrono::seconds(3);

bool touches(const MonitorStream& m, int x, int y, int w, int h) {
  return x < m.portal.x + m.portal.width && m.portal.x < x + w && y < m.portal.y + m.portal.height && m.portal.y < y + h;
}

// The one conversion pass into the encoder's BGRA.
void convert(const std::uint8_t* src, std::size_t stride, PixelBuffer& out, spa_video_format format) {
  const bool swap = format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
  for (int y = 0; y < out.height(); ++y) {
    const std::uint8_t* s = src + stride * std::size_t(y);
    std::uint8_t* o = out.row(y);
    if (!swap) {
      std::memcpy(o, s, std::size_t(out.width()) * 4);
      continue;
    }
    for (int x = 0; x < out.width(); ++x, s += 4, o += 4) o[0] = s[2], o[1] = s[1], o[2] = s[0], o[3] = s[3];
  }
}

struct PictureAt {
  const std::uint8_t* start = nullptr;
  std::size_t stride = 0;
};
// Where a width x height picture of 4-byte pixels lies in a buffer's data: inside its chunk, and
// the chunk inside the mapped memory. Nothing where the compositor's numbers do not add up.
std::optional<PictureAt> pictureIn(const spa_data& d, int width, int height) {
  if (!d.data || !d.chunk || width <= 0 || height <= 0 || width > kLargest || height > kLargest) return std::nullopt;
  if (d.type != SPA_DATA_MemPtr && d.type != SPA_DATA_MemFd) return std::nullopt;
  const std::int64_t row = std::int64_t(width) * 4;
  const std::int64_t stride = d.chunk->stride == 0 ? row : d.chunk->stride;  // 0: packed rows
  const std::uint64_t offset = d.chunk->offset, size = d.chunk->size;
  if (stride < row || offset > d.maxsize || size > d.maxsize - offset) return std::nullopt;
  if (std::uint64_t(stride) * std::uint64_t(height - 1) + std::uint64_t(row) > size) return std::nullopt;
  return PictureAt{static_cast<const std::uint8_t*>(d.data) + offset, std::size_t(stride)};
}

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

std::uint32_t displayIdFor(const std::string& monitor) {
  // FNV-1a, then moved clear of the ids below 0x10000 (the X11 backend's, the test displays').
  std::uint32_t h = 2166136261u;
  for (unsigned char c : monitor) h = (h ^ c) * 16777619u;
  return h < 0x10000 ? h + 0x10000 : h;
}

PipeWireCapture::PipeWireCapture(PortalSession& portal, const DesktopFacts& facts, std::shared_ptr<WaylandLink> link,
                                 std::function<int()> defaultRemote)
    : portal_(portal), facts_(facts), link_(std::move(link)), defaultRemote_(std::move(defaultRemote)) {
  portal_.onStart([this] { sync(); });
}

OutputOrderWatch& PipeWireCapture::outputOrder() {
  std::call_once(orderWatched_, [&] { order_ = watchOutputOrder(link_); });
  return *order_;
}

void PipeWireCapture::followPlaces() {
  const auto serial = portal_.placesSerial();
  if (serial == placesSeen_) return;
  const auto streams = portal_.streams();
  std::lock_guard f(frameLock_);
  placesSeen_ = serial;
  bool moved = false;
  for (auto& m : monitors_)
    for (const auto& s : streams)
      if (!m->made && s.node == m->portal.node && (s.x != m->portal.x || s.y != m->portal.y)) {
        m->portal.x = s.x, m->portal.y = s.y;
        moved = true;
      }
  if (moved) {
    ++layoutSerial_;
    frameArrived_.notify_all();
  }
}

std::vector<MonitorInfo> PipeWireCapture::monitors() {
  followPlaces();
  // The primary as the desktop has it now (KDE's order, GNOME's layout at its last change): the
  // user may have changed it since the session's start read it.
  const auto primary =
      facts_.places == DesktopFacts::Places::compositorOutputs ? outputOrder().primary() : portal_.primary();
  // A made monitor taken away is not listed, though its stream is until the capture connects anew:
  // no display may take its name or place meanwhile.
  std::optional<std::uint32_t> madeNode;
  {
    std::lock_guard g(madeLock_);
    if (made_) madeNode = made_->node;
  }
  std::lock_guard f(frameLock_);
  std::vector<MonitorInfo> out;
  std::set<std::uint32_t> taken;
  for (const auto& m : monitors_)
    if (m->made) taken.insert(m->made->id);
  for (std::size_t i = 0; i < monitors_.size(); ++i) {
    const auto& m = *monitors_[i];
    if (m.made && m.made->node != madeNode) continue;
    MonitorInfo info;
    // The monitor's own id, the same each time it is shared; by its place only where the desktop
    // does not say which monitor a stream shows.
    info.id = m.made ? m.made->id : m.portal.monitor.empty() ? std::uint32_t(i + 1) : displayIdFor(m.portal.monitor);
    while (!m.made && !taken.insert(info.id).second) ++info.id;
    info.name = m.made ? "Made monitor" : !m.portal.title.empty() ? m.portal.title : "Monitor " + std::to_string(i + 1);
    info.x = m.portal.x, info.y = m.portal.y, info.width = m.portal.width, info.height = m.portal.height;
    info.pixelWidth = m.pixelWidth, info.pixelHeight = m.pixelHeight;
    info.primary = primary && !m.made ? !m.portal.monitor.empty() && m.portal.monitor == *primary : m.portal.primary;
    info.refreshHz = m.maxFps;
    out.push_back(info);
  }
  // Where the desktop names no primary monitor, the one at its origin is the main one, else the first.
  if (!out.empty() && std::none_of(out.begin(), out.end(), [](const MonitorInfo& m) { return m.primary; })) {
    auto at = std::find_if(out.begin(), out.end(), [](const MonitorInfo& m) { return m.x == 0 && m.y == 0; });
    (at != out.end() ? *at : out.front()).primary = true;
  }
  return out;
}

std::vector<PortalStream> PipeWireCapture::shownStreams() {
  followPlaces();
  if (portal_.generation() == generation_) {
    std::lock_guard f(frameLock_);
    std::vector<PortalStream> out;
    for (const auto& m : monitors_)
      if (!m->made) out.push_back(m->portal);
    if (!out.empty()) return out;
  }
  return portal_.streams();
}

bool PipeWireCapture::broken() {
  if (portal_.generation() != generation_ || madeGeneration() != madeSeen_) return true;
  if (portal_.state() != PortalSession::State::running) return true;
  std::lock_guard f(frameLock_);
  return coreDead_ || std::any_of(monitors_.begin(), monitors_.end(), [](auto& m) { return m->dead; });
}

std::uint64_t PipeWireCapture::layoutSerial() {
  followPlaces();
  std::lock_guard f(frameLock_);
  return layoutSerial_;
}

std::uint64_t PipeWireCapture::frameCount(int x, int y, int w, int h) {
  std::lock_guard f(frameLock_);
  std::uint64_t n = 0;
  for (auto& m : monitors_)
    if (touches(*m, x, y, w, h)) n += m->sequence;
  return n;
}

std::shared_ptr<PixelBuffer> PipeWireCapture::grab(int x, int y, int w, int h) {
  std::unique_lock f(frameLock_);
  // Held across the wait: a re-share or a resize on another thread may drop it from the list.
  std::shared_ptr<MonitorStream> m;
  for (auto& each : monitors_)
    if (x >= each->portal.x && y >= each->portal.y && x + w <= each->portal.x + each->portal.width &&
        y + h <= each->portal.y + each->portal.height)
      m = each;
  if (!m) return nullptr;
  // A new stream's first frame is on its way.
  frameArrived_.wait_for(f, kFirstFrameWait, [&] { return m->latest || m->dead; });
  auto frame = m->latest;
  if (!frame) {
    // GNOME's compositor, when busy, can start a made monitor's stream without painting the
    // monitor: it sends the cursor alone, and a still screen then never sends a picture. The
    // stream connected again is painted as it starts; the monitor, at the same size, stays.
    if (m->made && !m->dead && m->streamingSince &&
        std::chrono::steady_clock::now() - *m->streamingSince >= kFirstFrameWait) {
      m->dead = true;
      f.unlock();
      frameArrived_.notify_all();
    }
    return nullptr;
  }
  const PortalStream at = m->portal;
  f.unlock();
  if (x == at.x && y == at.y && w == at.width && h == at.height) return frame;
  // A part of the monitor: the same pixels, seen through a window (logical to buffer pixels).
  const double sx = double(frame->width()) / at.width, sy = double(frame->height()) / at.height;
  const int px = std::clamp(int((x - at.x) * sx), 0, frame->width() - 1);
  const int py = std::clamp(int((y - at.y) * sy), 0, frame->height() - 1);
  const int pw = std::clamp(int(w * sx), 1, frame->width() - px);
  const int ph = std::clamp(int(h * sy), 1, frame->height() - py);
  std::uint8_t* start = frame->row(py) + std::size_t(px) * 4;
  return std::make_shared<PixelBuffer>(pw, ph, PixelFormat::bgra8, start, frame->stride(), [frame] {});
}

bool PipeWireCapture::wait(int timeoutMs, std::uint64_t seen, bool& woken) {
  std::unique_lock f(frameLock_);
  const bool news = frameArrived_.wait_for(f, std::chrono::milliseconds(std::max(0, timeoutMs)), [&] {
    return totalLocked() != seen || woken;
  });
  woken = false;
  return news && totalLocked() != seen;
}
void PipeWireCapture::wake(bool& woken) {
  {
    std::lock_guard f(frameLock_);
    woken = true;
  }
  frameArrived_.notify_all();
}
void PipeWireCapture::wakeAll() {
  {
    std::lock_guard f(frameLock_);
    ++layoutSerial_;
  }
  frameArrived_.notify_all();
}
std::uint64_t PipeWireCapture::total() {
  std::lock_guard f(frameLock_);
  return totalLocked();
}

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

void PipeWireCapture::setMade(std::optional<MadeMonitor> monitor) {
  {
    std::lock_guard g(madeLock_);
    if (!made_ && !monitor) return;
    made_ = std::move(monitor);
    ++madeGeneration_;
  }
  wakeAll();
}

void PipeWireCapture::onFrame(MonitorStream& m) {
  pw_buffer* b = m.takeNewest();
  if (!b) return;
  spa_buffer* buf = b->buffer;
  readCursor(m, buf);
  auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
  const bool corrupted = header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED);
  const spa_data* d = buf->n_datas > 0 ? &buf->datas[0] : nullptr;
  // A buffer with no picture carries only the cursor's move; one whose numbers do not hold the
  // negotiated picture is dropped.
  if (!corrupted && d && d->chunk && d->chunk->size > 0 && !(d->chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) &&
      m.formatKnown) {
    const int w = int(m.format.size.width), h = int(m.format.size.height);
    std::shared_ptr<PixelBufferPool> pool;
    {
      std::lock_guard f(frameLock_);
      if (!m.pool || m.pool->width() != w || m.pool->height() != h) m.pool = PixelBufferPool::make(w, h, PixelFormat::bgra8);
      pool = m.pool;
    }
    if (const auto picture = pictureIn(*d, w, h))
      if (auto out = pool ? pool->take() : nullptr) {
        convert(picture->start, picture->stride, *out, m.format.format);
        {
          std::lock_guard f(frameLock_);
          m.latest = std::move(out);
          ++m.sequence;
        }
        frameArrived_.notify_all();
      }
  }
  pw_stream_queue_buffer(m.stream, b);
}

std::uint64_t PipeWireCapture::totalLocked() {
  std::uint64_t n = layoutSerial_;
  for (auto& m : monitors_) n += m->sequence + (m->dead ? 1 : 0);
  return n + (coreDead_ ? 1 : 0);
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
