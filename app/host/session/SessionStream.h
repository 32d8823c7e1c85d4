#pragma once
// The stream part of a session: the client's stream settings, the source chosen for the display
// the follower picks and handed to the video stream, restarts, the wait for the desktop's
// sharing dialog, and the client's stream requests (viewport, region, quality, data saver,
// frame rate, HDR, 4:4:4, own display, pause).
//
// Threads. Every change runs on the session's stream sequence (checked in development
// builds); `switchSource` comes from the main actor and only queues a restart there. The
// cursor is reset on the main actor. `lock_` guards the state below it and is held only for
// short reads and writes, never while calling the video stream, the follower or the main actor.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/host/capture/CaptureSource.h"
#include "app/host/capture/DisplayCatalog.h"
#include "app/host/common/HostOptions.h"
#include "app/host/input/InputInjector.h"
#include "app/host/session/PartOwner.h"
#include "app/host/session/SessionRoles.h"
#include "app/host/session/StreamSequence.h"
#include "app/host/session/StreamSettings.h"
#include "app/host/video/VideoStream.h"
#include "kit/protocol/ControlMessage.h"

namespace vzhost {

class DisplayFollower;
class SessionServices;

// What the stream part asks of its session besides what every part asks.
class StreamOwner : public PartOwner {
 public:
  // Set when the session ends or goes: the waits of the stream's threads give up.
  virtual std::shared_ptr<const std::atomic<bool>> ending() = 0;
  // Takes a thread of the stream's own, joined when the session goes.
  virtual void adopt(std::thread thread) = 0;
};

class SessionStream {
 public:
  struct Environment {
    std::shared_ptr<SessionDisplays> displays;
    std::shared_ptr<SessionClock> clock;
  };

  SessionStream(HostOptions options, Environment environment, CaptureSourceKind kind,
                std::shared_ptr<InputInjector> injector, VideoStream& video, DisplayFollower& follower,
                SessionServices& services, StreamSequence& sequence, StreamOwner& owner);
  SessionStream(const SessionStream&) = delete;
  SessionStream& operator=(const SessionStream&) = delete;

  CaptureSourceKind sourceKind() const;
  bool videoPaused() const;
  bool dataSaver() const;
  // A viewport is known and the video is not paused.
  bool streaming() const;
  // The streamed display changed: a region of the old one no longer applies.
  void forgetRegion();

  // Starts the source for `viewport` on the display the follower chooses.
  void start(const zuzoze::Viewport& viewport);
  // Starts the source again for the current viewport, announces the stream and resets the
  // cursor; false (and nothing done) without a viewport or while the video is paused.
  bool restart();
  // Main actor: another kind of source, started at the next turn of the sequence.
  void switchSource(CaptureSourceKind kind);

  // The client's requests.
  void setViewport(const zuzoze::Viewport& viewport);
  void setRegion(const zuzoze::StreamRegion& region);
  void setQuality(const zuzoze::StreamQuality& quality);
  void setDataSaver(bool on);
  void setVirtualDisplay(bool wanted);
  void setVideoPaused(bool paused);
  void setFrameRate(int fps);
  void setHdr(bool on);
  void setFullChroma(bool on);

  // The frame-rate ceiling of a display: its refresh rate (RandR), at least 1; absent when unknown.
  static std::optional<int> maximumFPS(const HostDisplay& display);

 private:
  void announceStream();
  void logStreamNow(const zuzoze::StreamDescription& stream);
  void resetCursor();
  // Waits on a thread of its own for the user's answer at the desktop's sharing dialog, then
  // restarts the stream on the sequence; the session's threads never wait for the dialog.
  void awaitApproval(std::shared_ptr<CaptureSource> source);
  void configure(const zuzoze::Viewport& viewport, bool announce);
  void restartForVirtualDisplay(const zuzoze::Viewport& viewport);
  // Applies a change of the settings (under the lock) and restarts when it says so.
  void restartStream(const std::string& change, const std::function<bool()>& apply);

  const HostOptions options_;
  const Environment env_;
  const std::shared_ptr<InputInjector> injector_;
  VideoStream& video_;
  DisplayFollower& follower_;
  SessionServices& services_;
  StreamSequence& sequence_;
  StreamOwner& owner_;

  mutable std::mutex lock_;  // guards everything below
  CaptureSourceKind sourceKind_;
  StreamSettings settings_;
  bool videoPaused_ = false;
  bool approvalAwaited_ = false;  // a thread waits for the sharing dialog's answer
};

}  // namespace vzhost
