#pragma once
// The PipeWire side of capture on a Wayland desktop: one connection on the remote of the portal
// session's current generation, a stream per monitor it shared. Only memory buffers are
// negotiated (MemPtr/MemFd; no DMA-BUF, which would need a GPU context to read), in
// BGRx/RGBx/BGRA/RGBA; each frame is copied once into a BGRA pool buffer (the colour order
// swapped where it differs), which is what the encoder takes. The compositor sends a frame only
// when something changed, so a new frame is this desktop's damage. The cursor comes as the
// streams' metadata where the compositor sends it.
//
// Only the nodes the running session handed over are consumed, each held by its PipeWire serial
// and never moved to another node: when the session ends, or a stream of it does, its pictures
// end for the host until a new session (a new approval) hands out new nodes. Everything the
// compositor hands over (chunk sizes, strides, cursor metadata) is checked before it is read, and
// a monitor is listed at the shape its pictures have, whatever size the session gave for it.
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/DesktopScreen.h"
#include "platform/linux/wayland/DesktopFacts.h"
#include "platform/linux/wayland/KdeOutputOrder.h"
#include "platform/linux/wayland/PortalSession.h"
#include "platform/linux/wayland/MadeMonitor.h"
#include "platform/linux/wayland/MonitorStream.h"

namespace platform::wayland {

struct CursorState {
  std::optional<std::pair<int, int>> position;  // global
  std::optional<CursorImage> image;
  std::uint64_t serial = 0;
};

// A monitor's display id from its name (PortalStream::monitor): the same at each share, and clear
// of the ids the X11 backend and the test displays use.
std::uint32_t displayIdFor(const std::string& monitor);

class PipeWireCapture final : public StreamEvents {
 public:
  // On `portal`'s streams, each of its sessions connected as it starts (off the main thread, so
  // that the displays are there when the main thread first asks). `defaultRemote` connects to
  // the PipeWire where a monitor the compositor made for the host streams (-1: none); without it,
  // the user's own. The portal session outlives the capture; its listeners are forgotten first.
  // The compositor's order of its outputs is read on `link`'s connection.
  PipeWireCapture(PortalSession& portal, const DesktopFacts& facts, std::shared_ptr<WaylandLink> link,
                  std::function<int()> defaultRemote);
  // Waits for the threads it started, then tears the connection down.
  ~PipeWireCapture();
  PipeWireCapture(const PipeWireCapture&) = delete;
  PipeWireCapture& operator=(const PipeWireCapture&) = delete;

  // Connected to the running portal session's streams; off the main thread opens the session
  // when it is not open and waits for the user's answer at most `wait`. On the main thread it
  // never waits: a connection needed is made on a thread of its own, and false until it is.
  bool sync(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  std::vector<MonitorInfo> monitors();
  // The session's streams at the size their pictures show; the session's own until connected.
  std::vector<PortalStream> shownStreams();
  // A stream or the connection ended, or the portal session is a new one: the next grab
  // connects anew, or fails.
  bool broken();
  std::uint64_t layoutSerial();
  // The total of the frame counters of the monitors the rectangle touches.
  std::uint64_t frameCount(int x, int y, int w, int h);
  std::shared_ptr<PixelBuffer> grab(int x, int y, int w, int h);
  // Waits for a frame, a change of the layout or wake(woken), at most `timeoutMs`. Each screen
  // has its own `woken`: a wake is for the session it was given to, not for whichever looks first.
  bool wait(int timeoutMs, std::uint64_t seen, bool& woken);
  void wake(bool& woken);
  // Every screen looks again: the monitors are about to change.
  void wakeAll();
  std::uint64_t total();

  CursorState cursor();
  // Where the pointer is: as the compositor draws it, else where a session last put it. The
  // desktop has one pointer for all sessions, so that each sees it leave its display.
  std::optional<std::pair<int, int>> pointer();
  void pointerMoved(int x, int y);

  void setMade(std::optional<MadeMonitor> monitor);

  // PipeWire thread.
  void onFrame(MonitorStream& m) override;
  void onFormat(MonitorStream& m, const spa_pod* param) override;
  void onState(MonitorStream& m, pw_stream_state state) override;
  void onCoreError();

 private:
  bool syncHere(std::chrono::milliseconds wait, bool ask);
  // Connected to the running session's streams, with none ended.
  bool connected();
  std::uint64_t totalLocked();
  void readCursor(MonitorStream& m, spa_buffer* buf);
  std::uint64_t madeGeneration();
  bool connectLocked();
  void teardownLocked();

  // The compositor's order of its outputs, whose first is its primary (KDE's), watched from the
  // first look on where the desktop's monitors are the compositor's own.
  OutputOrderWatch& outputOrder();

  PortalSession& portal_;
  const DesktopFacts facts_;
  const std::shared_ptr<WaylandLink> link_;
  std::once_flag orderWatched_;
  std::unique_ptr<OutputOrderWatch> order_;
  std::function<int()> defaultRemote_;

  std::mutex setupLock_;  // connecting and tearing down; never taken on the PipeWire thread
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_core* madeCore_ = nullptr;  // the default remote, for a made monitor
  spa_hook coreListener_{};
  std::atomic<std::uint64_t> generation_{0};
  // The monitors take the places the session's streams have after a move of the user's.
  void followPlaces();
  std::atomic<std::uint64_t> placesSeen_{0};
  std::atomic<bool> syncing_{false};  // a thread connects for the main thread
  std::uint64_t endedGeneration_ = ~0ull;  // the session whose streams ended under it
  bool allGone_ = false;  // the last connection found none of the session's nodes
  // The nodes of the session whose streams ended while the others went on.
  void forgetGoneOf(std::uint64_t generation);
  std::set<std::uint32_t> goneNodes_;
  std::uint64_t goneGeneration_ = ~0ull;

  std::mutex frameLock_;  // what the PipeWire thread writes
  std::condition_variable frameArrived_;
  std::vector<std::shared_ptr<MonitorStream>> monitors_;
  std::uint64_t layoutSerial_ = 0;
  bool coreDead_ = false;
  CursorState cursor_;
  std::optional<std::pair<int, int>> moved_;

  // The threads that tell the portal its streams all ended or connect for the main thread; the
  // capture waits for them to go.
  std::mutex tellLock_;
  std::condition_variable told_;
  int telling_ = 0;
  bool closing_ = false;

  std::mutex madeLock_;
  std::optional<MadeMonitor> made_;
  std::uint64_t madeGeneration_ = 0;
  std::atomic<std::uint64_t> madeSeen_{0};  // the generation connected
};

}  // namespace platform::wayland
