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
// picture choices, the game controllers, the wake lock and the put-away state.
//
// Threads: a QObject of the main thread; every operation runs there, and so do the parts.
// One reader thread per session takes the link's events: video frames and computer sound go
// straight to the pipeline and the sound receiver, everything else hops to the main thread.
// Callbacks from other threads hold the session weakly.
#include <QObject>
#include <QImage>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/client/common/PlimClock.h"
#include "app/client/devices/PlimGamepads.h"
#include "app/client/common/PlimOptions.h"
#include "app/client/devices/PlimSound.h"
#include "app/client/store/PlimStore.h"
#include "app/client/session/SessionClipboard.h"
#include "app/client/session/SessionCore.h"
#include "app/client/session/SessionDisplays.h"
#include "app/client/session/SessionInput.h"
#include "app/client/session/SessionPicture.h"
#include "app/client/session/SessionSound.h"
#include "app/client/session/SessionTicker.h"
#include "kit/input/Datagram.h"
#include "kit/input/KeyTranslator.h"
#include "kit/input/TrackpadSwipes.h"
#include "kit/input/ViewZoom.h"
#include "kit/link/LinkSession.h"
#include "kit/media/DisplayLayer.h"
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
  using CursorImage = SessionPicture::CursorImage;
  using HostCursor = SessionPicture::HostCursor;
  using Arriving = SessionTicker::Arriving;

  // Sends nothing and starts nothing.
  static std::shared_ptr<PlimSession> make(PlimHost host, std::shared_ptr<zuzoze::LinkSession> link,
                                           zuzoze::Viewport viewport, PlimOptions options, bool stowed,
                                           std::optional<std::uint32_t> extraDisplay, PlimServices services);
  ~PlimSession() override;

  void start();
  // Ends politely from this side: releases held input, says "bye", closes the link 0.15 s later.
  void close();

  // --- published state (changed() follows every change) ---
  const PlimHost& host() const { return host_; }
  const std::shared_ptr<zuzoze::LinkSession>& link() const { return core_.link(); }
  const std::shared_ptr<zuzoze::VideoPipeline>& pipeline() const { return picture_.pipeline(); }
  // The layer the session view draws; absent when a sink was given in the services.
  const std::shared_ptr<zuzoze::DisplayLayer>& displayLayer() const { return picture_.displayLayer(); }
  const PlimOptions& options() const { return core_.options(); }
  const std::optional<zuzoze::HostWelcome>& welcome() const { return core_.welcome(); }
  // The host's name as the client shows it: the welcome's, else the saved host's.
  std::string hostName() const { return welcome() ? welcome()->hostName : host_.displayName(); }
  const std::optional<zuzoze::StreamDescription>& stream() const { return picture_.stream(); }
  std::pair<double, double> videoSize() const { return picture_.videoSize(); }
  const std::optional<zuzoze::DisplayList>& displays() const { return displays_.displays(); }
  const std::string& statsText() const { return ticker_.statsText(); }
  const std::optional<Arriving>& arriving() const { return ticker_.arriving(); }
  const std::map<std::uint32_t, CursorImage>& cursors() const { return picture_.cursors(); }
  const std::optional<HostCursor>& hostCursor() const { return picture_.hostCursor(); }
  const std::optional<std::string>& bye() const { return bye_; }
  const std::optional<zuzoze::LinkPath>& path() const { return path_; }
  const std::optional<std::string>& notice() const { return core_.notice(); }
  int displayChanges() const { return displays_.displayChanges(); }
  const std::map<std::uint32_t, QImage>& previews() const { return displays_.previews(); }
  const std::vector<zuzoze::WindowInfo>& windows() const { return displays_.windows(); }
  bool soundOn() const { return sound_.soundOn(); }
  bool micOn() const { return sound_.micOn(); }
  const std::vector<std::string>& controllers() const { return controllers_; }
  const zuzoze::ViewZoom& zoom() const { return picture_.zoom(); }
  const std::optional<zuzoze::StreamRegion>& shownRegion() const { return picture_.shownRegion(); }
  zuzoze::KeyMapping keyMapping() const { return input_.keyMapping(); }
  bool virtualDisplayWanted() const { return displays_.virtualDisplayWanted(); }
  bool virtualDisplayOn() const { return displays_.virtualDisplayOn(); }
  bool stowed() const { return core_.stowed(); }
  bool isClosed() const { return closed_; }
  bool hasEnded() const { return core_.ended(); }
  std::optional<std::uint32_t> extraDisplay() const { return core_.extraDisplay(); }
  bool heldSwitcher() const { return displays_.switcherOpen(); }
  std::optional<std::uint32_t> switcherPick() const { return displays_.switcherPick(); }
  std::optional<std::uint64_t> windowPick() const { return displays_.windowPick(); }
  void clearWindowPick() { displays_.clearWindowPick(); }
  // HID usages of the keys held down here now.
  const std::set<int>& heldKeys() const { return input_.heldKeys(); }
  const zuzoze::KeyTranslator& keys() const { return input_.keys(); }
  PlimSound& sound() { return sound_.sound(); }
  PlimGamepads& gamepads() { return *gamepads_; }

  std::set<std::string> hostFeatures() const { return core_.hostFeatures(); }
  bool hostHas(std::string_view feature) const { return core_.hostHas(feature); }
  std::optional<std::string> hostPlatform() const { return core_.hostPlatform(); }

  // Set by the client model.
  std::function<void()> onSettingsChanged;
  std::function<void(const std::string& message, const std::string& reason)> onEnded;

  // --- what the session view sends itself ---
  // Into the outbox (dropped before start and after the end).
  void send(const zuzoze::ControlMessage& message) { core_.send(message); }
  // Numbered by the session's sequencer, onto the link's datagram channel.
  void sendDatagram(const zuzoze::DatagramMessage& message) { core_.sendDatagram(message); }
  void setNotice(std::optional<std::string> notice);
  // Key messages that make the host's modifiers match the held ones (before a scroll).
  void syncModifiers() { input_.syncModifiers(); }

  // --- control messages from the host ---
  void handle(const zuzoze::ControlMessage& message);

  // --- previews, sound, put-away ---
  void releaseAll() { input_.releaseAll(); }
  void setPreviews(std::optional<std::int64_t> width, const std::string& user) { displays_.setPreviews(width, user); }
  void applySound() { sound_.apply(); }
  void setStowed(bool stowed);  // sets the flag; the model then calls applyStowed
  void applyStowed();

  // --- keyboard ---
  // Returns the local command the press produced, for the view to run.
  std::optional<zuzoze::PlimCommand> key(int usage, bool down) { return input_.key(usage, down); }
  void setKeyMapping(zuzoze::KeyMapping mapping);
  // How this computer's Ctrl, Alt and Super become a Mac host's ⌃, ⌥ and ⌘ in each mapping, the
  // menus' title of the mapping ("Ctrl is ⌘, as PC shortcuts").
  static std::string keyMappingTitle(zuzoze::KeyMapping mapping);
  // The default of `applicationActive` (SessionClipboard).
  static bool userWorksHere(bool aWindowIsActive, bool showsAWindow) {
    return SessionClipboard::userWorksHere(aWindowIsActive, showsAWindow);
  }
  void sendWindowsKey() { input_.sendWindowsKey(); }
  void sendCtrlAltDel() { input_.sendCtrlAltDel(); }
  std::string keyDescription() const { return input_.keyDescription(); }

  // --- pointer, wheel, swipe, zoom ---
  void setViewport(const zuzoze::Viewport& viewport) { ticker_.setViewport(viewport); }
  void mouseMoved(double dx, double dy) { input_.mouseMoved(dx, dy); }
  void button(zuzoze::MouseButton button, bool down, std::int64_t clickCount) {
    input_.button(button, down, clickCount);
  }
  void wheel(double x, double y) { input_.wheel(x, y); }
  void swipe(const zuzoze::SwipeAction& action) { input_.swipe(action); }
  bool swipesToHost() const { return input_.swipesToHost(); }
  void setSwipesToHost(bool on) { input_.setSwipesToHost(on); }
  bool pinchMagnifies() const { return picture_.pinchMagnifies(); }
  // Off also goes back to the whole display.
  void setPinchMagnifies(bool on) { picture_.setPinchMagnifies(on); }
  bool captureForGames() const { return input_.captureForGames(); }
  void setZoom(const zuzoze::ViewZoom& zoom) { picture_.setZoom(zoom); }
  void follow(double x, double y) { picture_.follow(x, y); }
  void requestDetail() { picture_.requestDetail(); }
  void applyPendingRegion(bool force) { picture_.applyPendingRegion(force); }
  void select(std::uint32_t display) { displays_.select(display); }
  void stepDisplay(int step) { displays_.step(step); }
  void selectWindow(std::uint64_t window) { displays_.selectWindow(window); }
  std::optional<std::uint64_t> pickedWindow() const { return displays_.pickedWindow(); }
  void stepWindowPick(int step) { displays_.stepWindowPick(step); }
  void setCaptureFollows(bool on) { picture_.setCaptureFollows(on); }

  // --- picture settings ---
  void setQuality(const zuzoze::StreamQuality& quality, bool keep);
  void setFrameRate(std::int64_t rate);
  void setHDR(bool on);
  void setFullColour(bool on);
  void setDataSaver(bool on);
  void setVirtualDisplay(bool on);
  void setMic(bool on) { sound_.setMic(on); }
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
  std::unique_ptr<platform::PowerInhibit> activity_;
  std::unique_ptr<PlimTimer> closeTask_;
};

}  // namespace vzclient
