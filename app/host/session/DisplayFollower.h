#pragma once
// The display half of a streaming session: which host display it streams (the display choice,
// with the wait for a display made for the client), the "displays" list it sends, the watch on
// the host's screen configuration, and following the pointer and the window in use onto
// another display.
//
// Threads. What changes the stream (a switch, a change of the displays) runs on the session's
// stream sequence: asked there by the session, queued there by the screen watch and the focus
// task. The display catalogue and the window in use are read on the main actor. `lock_` guards
// the state below it and is held only for short reads and writes, never while calling the
// session, the injector or the main actor. The screen observer is the main actor's. The
// session owns the follower and starts its focus task through `Session::spawn`, which keeps
// the session (and so the follower) alive while it runs. Development builds check the sequence
// and the main actor at the entry points (base/ThreadRole.h).
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/host/capture/CaptureSource.h"
#include "app/host/capture/DisplayCatalog.h"
#include "app/host/common/HostOptions.h"
#include "app/host/input/InputInjector.h"
#include "app/host/services/HostWindows.h"
#include "app/host/session/StreamSequence.h"
#include "app/host/video/VideoStream.h"
#include "kit/input/FocusFollow.h"
#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/Viewport.h"

namespace vzhost {

// What the display follower asks of its session: the stream it moves and the link it answers on.
class StreamControl {
 public:
  virtual ~StreamControl() = default;
  // Starts the stream again on the display now chosen; false when there is nothing to start.
  virtual bool restart() = 0;
  // A viewport is known and the video is not paused.
  virtual bool streaming() = 0;
  // The streamed display changed: a region of the old one no longer applies.
  virtual void forgetRegion() = 0;
  virtual void close(const std::string& reason) = 0;
  virtual bool ended() = 0;
  // The client negotiated the display list (and following).
  virtual bool displaysNegotiated() = 0;
  virtual void send(const zuzoze::ControlMessage& message) = 0;
  // Runs `work` on a thread of its own while the session lives.
  virtual void spawn(std::function<void()> work) = 0;
};

// The host controller's part, each asked on the main actor (the follower makes the hop): a
// display made for the client (absent: none), whether it has settled, whether another session
// shows a display.
class DisplayHost {
 public:
  virtual ~DisplayHost() = default;
  virtual std::optional<std::uint32_t> prepareDisplay(const zuzoze::Viewport& viewport, bool wanted, int refresh) = 0;
  virtual bool settleDisplay() = 0;
  virtual bool shownElsewhere(std::uint32_t display) = 0;
  // Why the last display asked for could not be made, in words for the client's user.
  virtual std::string displayTrouble() { return {}; }
};

class DisplayFollower {
 public:
  struct Environment {
    std::function<std::vector<HostDisplay>(int testDisplays)> listDisplays;
    std::function<void(std::chrono::milliseconds)> sleep;  // the waits for a made display
    std::function<double()> uptime;                         // seconds, monotonic
    std::chrono::milliseconds poll{2000};                   // the look at the displays for changes
    // The wait between two looks at the window in use; a plain sleep when unset.
    std::function<void(std::chrono::milliseconds)> focusWait;
    // The desktop's windows, whose focused one the follower follows; none: no window is followed.
    std::shared_ptr<HostWindows::Desk> desk;
  };

  // Its switches and its handling of display changes run on `sequence`, the session's one owner
  // of stream changes. `host` is locked on the main actor only; gone (or never given) it makes
  // no display, has nothing to settle and shows none elsewhere.
  DisplayFollower(HostOptions options, Environment environment, std::shared_ptr<InputInjector> injector,
                  VideoStream& video, StreamSequence& sequence, StreamControl& session,
                  std::weak_ptr<DisplayHost> host);
  DisplayFollower(const DisplayFollower&) = delete;
  DisplayFollower& operator=(const DisplayFollower&) = delete;

  // The catalogue's displays, read on the main actor.
  std::vector<HostDisplay> listDisplays();
  std::uint32_t mainDisplayID();
  zuzoze::Rect mainDisplayBounds();

  // The display to stream for `kind` and `viewport`, remembered as the streamed one. A main
  // session asks the host controller for a display of the client's own when `virtualWanted`
  // (at `refresh` Hz) and waits for it to be listed and settled.
  std::optional<HostDisplay> chooseDisplay(CaptureSourceKind kind, const zuzoze::Viewport& viewport,
                                           bool virtualWanted, int refresh);
  std::optional<HostDisplay> display() const;
  // Why the last display of the client's own asked for is not streamed, for its user; empty when
  // it is, or none was asked.
  std::string madeTrouble() const;
  std::optional<std::uint32_t> extraDisplay() const;
  void setExtraDisplay(std::uint32_t id);

  // Moves the stream to display `id` (asked by the client, or following the pointer or the
  // window in use) and sends the list again. The client's own pick (`movePointer` without
  // `after`) is not taken back by a focus change that began before it.
  void switchDisplay(std::uint32_t id, bool movePointer, bool after);
  // From any thread: switchDisplay queued on the sequence, to run in its turn.
  void queueSwitch(std::uint32_t id, bool movePointer, bool after);
  void sendDisplays();
  // Main actor: compares the catalogue at every poll and has a change handled on the sequence.
  void watchScreens();
  // Main actor: the look of a poll, now (the capture saw its display change); nothing unless
  // watching.
  void lookAtScreens();
  // Main actor: ends the watch.
  void stopWatching();
  // Follows what changed: the streamed display gone, moved or resized (the stream starts again
  // on its new rectangle), or other displays (the list is sent again). The catalogue is the
  // one source of the displays' geometry; what a capture saw on its own is not asked.
  void displaysChanged();

  // Relative motion carried the pointer to `point`, outside the streamed display.
  void followPointer(zuzoze::Point point);
  // A key, click or gesture of the client: starts following the window in use when none runs.
  void noteInput();
  // The client brought window `window` on `display` to the front: followed from there, and a
  // pick of the client's as a display is. True when that display is not the streamed one.
  bool settleOn(std::uint64_t window, std::uint32_t display);

 private:
  void watchFocus();
  // Main actor: has displaysChanged run on the sequence when the list changed or the streamed
  // display is no longer where the catalogue (as last seen) has it.
  void followChange(bool listChanged);
  double now() const { return env_.uptime(); }
  // Asks the host on the main actor; `fallback` when it is gone or the application quits.
  template <class T>
  T askHost(std::function<T(DisplayHost&)> question, T fallback);

  // How long a display made for the client may take to be listed and settled: a re-listing
  // every tenth of a second for ten seconds.
  static constexpr int kMadeRelistings = 100;
  static constexpr std::chrono::milliseconds kMadeRelist{100};
  // How often the window in use is looked at while following it.
  static constexpr std::chrono::milliseconds kFocusPoll{150};

  const HostOptions options_;
  const Environment env_;
  const std::shared_ptr<InputInjector> injector_;
  VideoStream& video_;
  StreamSequence& sequence_;
  StreamControl& session_;
  const std::weak_ptr<DisplayHost> host_;

  mutable std::mutex lock_;  // guards everything below, except where noted
  std::optional<std::uint32_t> extraDisplay_;
  std::optional<HostDisplay> display_;
  bool switchingDisplay_ = false;
  std::optional<std::uint32_t> displayBeforeVirtual_;
  std::string madeTrouble_;
  zuzoze::FocusFollow focusFollow_;
  std::uint64_t picks_ = 0;  // the client's picks so far: a focus switch decided before one is dropped
  std::optional<double> lastKeyOrClick_;
  bool focusTaskRunning_ = false;
  bool changeQueued_ = false;  // a displaysChanged waits on the sequence

  // Main actor only.
  std::unique_ptr<QTimer> screenObserver_;
  std::vector<HostDisplay> screensSeen_;
};

}  // namespace vzhost
