// A stream per shared monitor on the portal's PipeWire remote: its pictures, each frame copied
// once into BGRA, and the grabs and waits that read them. The connection is PipeWireConnection.cpp's,
// the monitors' list CaptureMonitors.cpp's, the cursor PipeWireCursor.cpp's.
#include "platform/linux/wayland/PipeWireCapture.h"

#include <spa/buffer/meta.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/linux/wayland/DesktopFacts.h"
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

}  // namespace

PipeWireCapture::PipeWireCapture(PortalSession& portal, const DesktopFacts& facts, std::shared_ptr<WaylandLink> link,
                                 std::function<int()> defaultRemote)
    : portal_(portal), facts_(facts), link_(std::move(link)), defaultRemote_(std::move(defaultRemote)) {
  portal_.onStart([this] { sync(); });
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

}  // namespace platform::wayland
