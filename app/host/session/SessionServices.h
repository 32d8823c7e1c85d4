#pragma once
// The host services a session offers beside the picture: the cursor, the clipboard and the text
// focus watched for the client, the host's windows and their previews, previews of the
// displays, this computer's sound and the client's microphone.
//
// Threads. The watchers are the main actor's (`startWatching`, `stopWatching`, `forgetCursor`
// and what they call back on). The window lists, actions and pictures and the turning on and off
// of sound and the microphone only queue their work on the services' sequence, one job at a time
// in the order asked, at most 32 window jobs waiting; the sound server's answers and the main
// actor's window calls are awaited there, never on the receive loop. The display previews are made
// on a thread of their own, holding the session through `ServiceOwner::keep` while it works.
// `end` drops what waits and waits for the job under way and the display preview under way, so
// nothing here runs after the session's end. The client's clipboard comes on the input thread,
// whose trust it needs, and goes on to the main actor. `lock_` guards the state below it and is
// held only for short reads and writes.
#include <QImage>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/host/capture/DisplayCatalog.h"
#include "app/host/common/HostOptions.h"
#include "app/host/input/InputInjector.h"
#include "app/host/services/HostWindows.h"
#include "app/host/services/HostSound.h"
#include "app/host/session/PartOwner.h"
#include "app/host/session/SessionRoles.h"
#include "app/host/session/StreamSequence.h"
#include "app/host/video/VideoStream.h"
#include "kit/input/Datagram.h"
#include "kit/link/LinkSession.h"
#include "kit/media/SoundPacket.h"
#include "kit/protocol/ControlMessage.h"

namespace vzhost {

class CursorTracker;
class ClipboardWatcher;
class DisplayFollower;
class TextFocusWatcher;

// What the services ask of their session besides what every part asks.
class ServiceOwner : public PartOwner {
 public:
  virtual bool negotiated(std::string_view feature) const = 0;
};

class SessionServices {
 public:
  struct Environment {
    std::shared_ptr<platform::DesktopEnvironment> desktop;  // its pointer and clipboard are watched
    std::shared_ptr<HostWindows::Desk> desk;                // its windows are listed and acted on
    bool watchCursor = true;
    bool watchTextFocus = true;
    std::shared_ptr<SessionSound> sound;
    std::shared_ptr<SessionDisplays> displays;
  };

  SessionServices(std::shared_ptr<zuzoze::LinkSession> link, HostOptions options, Environment environment,
                  std::shared_ptr<InputInjector> injector, VideoStream& video, DisplayFollower& follower,
                  ServiceOwner& owner);
  ~SessionServices();
  SessionServices(const SessionServices&) = delete;
  SessionServices& operator=(const SessionServices&) = delete;

  // Main actor: starts watching the cursor, the clipboard (when negotiated) and the text focus.
  void startWatching();
  // Main actor: ends the watchers.
  void stopWatching();
  // Main actor: the cursor's shape is sent again at its next look.
  void forgetCursor();
  // Stops the previews and sound and lets the microphone go; drops the services' work that
  // waits and waits for the job under way; nothing starts after it.
  void end();
  // Queues `then` behind the services' work asked so far (dropped once ended).
  void afterQueued(std::function<void()> then);

  // Input thread: applied when input is trusted, else logged.
  void receiveClipboard(const zuzoze::ClipboardContent& content);
  // The window list goes out, after the window actions asked before it.
  void listWindows();
  void selectWindow(std::uint64_t id);
  void actOnWindow(const zuzoze::WindowAction& action);
  void previewWindow(const zuzoze::WindowPreviewRequest& request);
  void setPreviews(const zuzoze::DisplayPreviewRequest& request);
  // Queued: the latest wish is what the job applies.
  void setSound(bool on);
  void setDataSaver(bool on);
  void setMicrophone(bool on);
  // A microphone packet of the client, played when the microphone is on.
  void receiveMicrophone(const zuzoze::SoundPacket& packet);

  bool soundOn() const;
  std::shared_ptr<MicOutput> microphone() const;

  // Whether a picture differs from a known fingerprint enough to be sent again: one grey pixel
  // off by more than 10, or another size.
  static bool fingerprintChanged(const std::vector<std::uint8_t>& known, const std::vector<std::uint8_t>& now);
  static std::vector<std::uint8_t> fingerprint(const QImage& picture);

 private:
  std::vector<HostDisplay> listDisplays();
  void sendWindows();
  // Queues a window job; dropped once ended or while 32 wait.
  void windowJob(std::function<void()> job);
  void windowWork(std::function<void()> act, std::chrono::milliseconds settle);
  // Waits `duration` or until the end; false at the end.
  bool pause(std::chrono::milliseconds duration);
  struct Wish;
  // Notes the client's wish and queues `apply` unless it is queued already.
  void wish(Wish& wish, bool on, void (SessionServices::*apply)());
  void applySound();
  void applyMicrophone();

  const std::shared_ptr<zuzoze::LinkSession> link_;
  const HostOptions options_;
  const Environment env_;
  const std::shared_ptr<InputInjector> injector_;
  VideoStream& video_;
  DisplayFollower& follower_;
  ServiceOwner& owner_;

  mutable std::mutex lock_;  // guards everything below, except where noted
  bool ended_ = false;
  zuzoze::DatagramSequencer sequencer_;  // the cursor's datagrams
  std::shared_ptr<std::atomic<bool>> previewCancel_;  // the display-preview task's cancel flag
  std::shared_future<void> previewChain_;  // the newest display-preview task's end
  std::condition_variable endedChanged_;  // the window jobs' pauses end with the session
  int windowJobsWaiting_ = 0;
  bool windowJobsDropped_ = false;  // told once a burst of them is dropped
  // What the client wants of the sound and the microphone, applied by a job queued once.
  struct Wish {
    bool on = false, queued = false;
  } soundWish_, microphoneWish_;
  bool dataSaver_ = false;
  std::shared_ptr<ComputerSound> sound_;
  std::shared_ptr<MicOutput> microphone_;


  // Main actor only.
  std::shared_ptr<CursorTracker> cursorTracker_;
  std::shared_ptr<ClipboardWatcher> clipboard_;
  std::shared_ptr<TextFocusWatcher> focusWatcher_;

  // The services' work; declared last, so closed (its job under way ended) before the rest goes.
  StreamSequence work_{"vz.services"};
};

}  // namespace vzhost
