#pragma once
// What the capture's two halves share: one monitor's stream, as the connection sets it up and
// its frames and cursor arrive, and the limits both check what the compositor hands over against.
// The stream's own set-up is in MonitorStream.cpp.
#include <pipewire/pipewire.h>
#include <spa/param/video/raw.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/DesktopScreen.h"
#include "platform/PixelBuffer.h"
#include "platform/linux/wayland/MadeMonitor.h"
#include "platform/linux/wayland/PortalStream.h"

namespace platform::wayland {

struct MonitorStream;

// Who a stream's events go to (the capture), on the PipeWire thread.
class StreamEvents {
 public:
  virtual void onFrame(MonitorStream& m) = 0;
  virtual void onFormat(MonitorStream& m, const spa_pod* param) = 0;
  virtual void onState(MonitorStream& m, pw_stream_state state) = 0;

 protected:
  ~StreamEvents() = default;
};

// One monitor's stream; its callbacks run on the PipeWire thread.
struct MonitorStream {
  // A stream on `core` for one monitor, connected to the node of `serial`, its events going to
  // `owner`; null when it could not be made. PipeWire loop locked.
  static std::shared_ptr<MonitorStream> open(StreamEvents* owner, pw_core* core, const PortalStream& s,
                                             const std::string& serial, const std::optional<MadeMonitor>& made);
  // The compositor's choice of format, kept; false where `param` is none.
  bool takeFormat(const spa_pod* param);
  // Once the format is known: memory buffers, and the header and cursor metadata.
  void askBuffers();
  // The newest buffer waiting, the older ones given back; null when none waits.
  pw_buffer* takeNewest();

  StreamEvents* owner = nullptr;
  PortalStream portal;  // the monitor's place, at the size its pictures show (frame lock)
  PortalStream shared;  // as the session handed it over
  int pixelWidth = 0, pixelHeight = 0;  // of its pictures (frame lock)
  std::optional<MadeMonitor> made;  // a monitor the compositor made for the host
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_video_info_raw format{};
  bool formatKnown = false;
  // Under the capture's frame lock:
  std::shared_ptr<PixelBufferPool> pool;
  std::shared_ptr<PixelBuffer> latest;
  std::uint64_t sequence = 0;  // counts frames
  std::optional<CursorImage> cursor;  // the last bitmap this stream sent
  int maxFps = 0;
  bool dead = false;
  std::optional<std::chrono::steady_clock::time_point> streamingSince;  // frame lock
};

// The largest cursor bitmap taken, and the largest picture side.
constexpr int kCursorMax = 256;
constexpr int kLargest = 16384;

inline bool fourBytePixels(std::uint32_t format) {
  return format == SPA_VIDEO_FORMAT_BGRx || format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_BGRA ||
         format == SPA_VIDEO_FORMAT_RGBA;
}

}  // namespace platform::wayland
