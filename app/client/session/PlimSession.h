#pragma once
// The client's side of one connection to a host, and its face to the client model, the
// session view and the session controls. The client model makes one for the main session,
// each extra-display window one more.
//
// Parts (beside this file), each with its contract at the top of its header: the core
// every part shares (link, outbox, datagram numbering, the host's welcome, clock, notice,
// change signal); the picture (pipeline, stream, shown region, magnifier, host cursor); the
// displays (display list, previews, held switcher, window list, the display shaped like this
// window); input (keys, pointer, wheel, swipes); the tick (pings, clock estimate,
// statistics, viewport); the clipboard; the sound. The session keeps its lifecycle (start,
// the link's reader, close, end), hands each host message to its part, and keeps the
// picture choices, the game controllers, the wake lock and the put-away state. The model,
// the views and the controls reach a part through its accessor and call it directly; what
// the session adds to a part (publishing a notice, keeping a choice) stays here.
//
// Threads: a QObject of the main thread; every operation runs there, and so do the parts.
// One reader thread per session takes the link's events: video frames and computer sound go
// straight to the pipeline and the sound receiver, everything else hops to the main thread.
// Callbacks from other threads hold the session weakly.
#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/client/common/PlimClock.h"
#include "app/client/common/PlimOptions.h"
#include "app/client/devices/PlimGamepads.h"
#include "app/client/devices/PlimSound.h"
#include "app/client/session/SessionClipboard.h"
#include "app/client/session/SessionCore.h"
#include "app/client/session/SessionDisplays.h"
#include "app/client/session/SessionInput.h"
#include "app/client/session/SessionPicture.h"
#include "app/client/session/SessionSound.h"
#include "app/client/session/SessionTicker.h"
#include "app/client/store/PlimStore.h"
#include "kit/input/Datagram.h"
#include "kit/input/KeyTranslator.h"
#include "kit/link/LinkSession.h"
#include "kit/media/VideoPipeline.h"
#include "kit/protocol/ControlMessage.h"

namespace platform {
class Clipboard;
class PowerInhibit;
}  // namespace platform

namespace vzclient {

// What a session uses of its surroundings; everything but the clock may be absent.
struct PlimServices {
  std::shared_ptr<PlimClock> clock = PlimClock::system();
  std::shared_ptr<zuzoze::VideoDecoderFactory> decoders;  // default: the platform's HEVC decoder
  std::shared_ptr<zuzoze::PictureSink> sink;              // default: a display layer of its own
  PlimStore* store = nullptr;                             // the client model's store
  std::shared_ptr<platform::Clipboard> clipboard;         // the local clipboard ("pasteboard")
  std::function<bool()> applicationActive;                // default: a window of this application is active
  std::function<std::unique_ptr<PlimSound>()> makeSound;  // default: the platform's sound
  std::shared_ptr<platform::GamepadHub> gamepads;         // no controllers when absent
  bool holdsWakeLock = true;                              // keep the display awake while it runs
  bool logsStats = false;  // the statistics text also goes to the log every 5 s (no window shows it)
  // The client model's display card (the held display switcher shows it).
  std::function<bool()> displayCardShown;
  std::function<void(bool)> showDisplayCard;
};

class PlimSession : public QObject, public std::enable_shared_from_this<PlimSession> {
  Q_OBJECT

 public:
  // Sends nothing and starts nothing.
  static std::shared_ptr<PlimSession> make(PlimHost host, std::shared_ptr<zuzoze::LinkSession> link,
                                           zuzoze::Viewport viewport, PlimOptions options, bool stowed,
                                           std::optional<std::uint32_t> extraDisplay, PlimServices services);
  ~PlimSession() override;

  void start();
  // Ends politely from this side: releases held input, says "bye", closes the link 0.15 s later.
  void close();
  // The host ended this session along with another of its own (an extra display's, when the host
  // said `bye` on the main one): a close here after it logs the host's end, not this side's.
  void endedByHost(const std::string& bye);

  // --- the parts: callers use the one they need ---
  SessionCore& core() { return core_; }
  const SessionCore& core() const { return core_; }
  SessionPicture& picture() { return picture_; }
  const SessionPicture& picture() const { return picture_; }
  SessionDisplays& displays() { return displays_; }
  const SessionDisplays& displays() const { return displays_; }
  SessionInput& input() { return input_; }
  const SessionInput& input() const { return input_; }
  SessionTicker& ticker() { return ticker_; }
  const SessionTicker& ticker() const { return ticker_; }
  SessionSound& sound() { return sound_; }
  const SessionSound& sound() const { return sound_; }
  PlimGamepads& gamepads() { return *gamepads_; }

  // --- published state (changed() follows every change) ---
  const PlimHost& host() const { return host_; }
  // The host's name as the client shows it: the welcome's, else the saved host's.
  std::string hostName() const { return core_.welcome() ? core_.welcome()->hostName : host_.displayName(); }
  const std::optional<std::string>& bye() const { return bye_; }
  const std::optional<zuzoze::LinkPath>& path() const { return path_; }
  const std::vector<std::string>& controllers() const { return controllers_; }
  bool isClosed() const { return closed_; }

  // Set by the client model.
  std::function<void()> onSettingsChanged;
  std::function<void(const std::string& message, const std::string& reason)> onEnded;

  // Publishes the notice.
  void setNotice(std::optional<std::string> notice);
  // The user has read which characters the host could not type.
  void dismissUntyped();

  // --- control messages from the host ---
  void handle(const zuzoze::ControlMessage& message);

  // --- put-away ---
  void setStowed(bool stowed);  // sets the flag; the model then calls applyStowed
  void applyStowed();

  // --- keyboard ---
  void setKeyMapping(zuzoze::KeyMapping mapping);
  // How this computer's Ctrl, Alt and Super become a Mac host's ⌃, ⌥ and ⌘ in each mapping, the
  // menus' title of the mapping ("Ctrl is ⌘, as PC shortcuts").
  static std::string keyMappingTitle(zuzoze::KeyMapping mapping);

  // --- picture settings ---
  void setQuality(const zuzoze::StreamQuality& quality, bool keep);
  void setFrameRate(std::int64_t rate);
  void setHDR(bool on);
  void setFullColour(bool on);
  void setDataSaver(bool on);
  void setVirtualDisplay(bool on);
  void resendSettings();
  bool hostTakesPictureChoices() const;

  // The features this client offers in its hello.
  std::vector<std::string> offeredFeatures() const;
  static std::string defaultDeviceName();

 signals:
  void changed();

 private:
  PlimSession(PlimHost host, std::shared_ptr<zuzoze::LinkSession> link, zuzoze::Viewport viewport, PlimOptions options,
              bool stowed, std::optional<std::uint32_t> extraDisplay, PlimServices services);

  void ended(const std::string& reason);
  // The session's one "session: ended" line, from its end or, let go before that, its destructor.
  void logEnd(const std::string& reason);
  void startReader();
  void beginActivity();
  void handleWelcome(const zuzoze::HostWelcome& welcome);
  void publish() { emit changed(); }

  const PlimHost host_;
  PlimServices services_;
  // The parts, each after those it uses: a part's timers and hooks go before what they call.
  SessionCore core_;
  SessionDisplays displays_;
  SessionPicture picture_;
  SessionClipboard clipboard_;
  SessionSound sound_;
  SessionInput input_;
  SessionTicker ticker_;
  std::unique_ptr<PlimGamepads> gamepads_;

  std::optional<std::string> bye_;
  std::optional<zuzoze::LinkPath> path_;
  std::vector<std::string> controllers_;
  bool closed_ = false;
  // The host's bye came before this side's close (an extra display's window closed because the
  // host quit): the host ended the session, whatever this side did after.
  bool hostEndedFirst_ = false;
  bool endLogged_ = false;
  std::unique_ptr<platform::PowerInhibit> activity_;
  std::unique_ptr<PlimTimer> closeTask_;
  // Reads the link's events; it ends with the session, so nothing it hands on outlives it.
  std::thread reader_;
  std::atomic<bool> stopReading_ = false;
};

}  // namespace vzclient
