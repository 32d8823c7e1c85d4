#pragma once
// The client's side of one connection to a host: it owns the link session, the
// video pipeline, the session's sound and game controllers and the small protocol
// state (clock samples, datagram numbers, clipboard echo guard, key translation),
// and publishes what the views show. The client model makes one for the main
// session, each extra-display window one more.
//
// Threads: a QObject of the main thread; every operation runs there. One reader
// thread per session takes the link's events: video frames and computer sound go
// straight to the pipeline and the sound receiver, everything else hops to the
// main thread. Callbacks from other threads hold the session weakly.
#include <QObject>
#include <QImage>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/client/PlimClock.h"
#include "app/client/PlimGamepads.h"
#include "app/client/PlimOptions.h"
#include "app/client/PlimSound.h"
#include "app/client/PlimStore.h"
#include "app/client/session/SessionClipboard.h"
#include "app/client/session/SessionCore.h"
#include "app/client/session/SessionSound.h"
#include "kit/input/Datagram.h"
#include "kit/input/KeyTranslator.h"
#include "kit/input/TrackpadSwipes.h"
#include "kit/input/ViewZoom.h"
#include "kit/input/WindowsSwipeKeys.h"
#include "kit/link/LinkSession.h"
#include "kit/media/ClockSync.h"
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
  // The client model's display card (the held display switcher shows it).
  std::function<bool()> displayCardShown;
  std::function<void(bool)> showDisplayCard;
};

class PlimSession : public QObject, public std::enable_shared_from_this<PlimSession> {
  Q_OBJECT

 public:
  struct CursorImage {
    QImage image;
    zuzoze::CursorShape shape;
  };
  struct HostCursor {
    zuzoze::NormalizedPoint point;
    bool visible = false;
    std::uint32_t shapeID = 0;
    bool inPicture = false;
    bool operator==(const HostCursor&) const = default;
  };
  struct Arriving {
    double fps = 0;
    double kbps = 0;
  };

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
  const std::shared_ptr<zuzoze::VideoPipeline>& pipeline() const { return pipeline_; }
  // The layer the session view draws; absent when a sink was given in the services.
  const std::shared_ptr<zuzoze::DisplayLayer>& displayLayer() const { return displayLayer_; }
  const PlimOptions& options() const { return core_.options(); }
  const std::optional<zuzoze::HostWelcome>& welcome() const { return core_.welcome(); }
  // The host's name as the client shows it: the welcome's, else the saved host's.
  std::string hostName() const { return welcome() ? welcome()->hostName : host_.displayName(); }
  const std::optional<zuzoze::StreamDescription>& stream() const { return stream_; }
  std::pair<double, double> videoSize() const { return videoSize_; }
  const std::optional<zuzoze::DisplayList>& displays() const { return displays_; }
  const std::string& statsText() const { return statsText_; }
  const std::optional<Arriving>& arriving() const { return arriving_; }
  const std::map<std::uint32_t, CursorImage>& cursors() const { return cursors_; }
  const std::optional<HostCursor>& hostCursor() const { return hostCursor_; }
  const std::optional<std::string>& bye() const { return bye_; }
  const std::optional<zuzoze::LinkPath>& path() const { return path_; }
  const std::optional<std::string>& notice() const { return core_.notice(); }
  int displayChanges() const { return displayChanges_; }
  const std::map<std::uint32_t, QImage>& previews() const { return previews_; }
  const std::vector<zuzoze::WindowInfo>& windows() const { return windows_; }
  bool soundOn() const { return sound_.soundOn(); }
  bool micOn() const { return sound_.micOn(); }
  const std::vector<std::string>& controllers() const { return controllers_; }
  const zuzoze::ViewZoom& zoom() const { return zoom_; }
  const std::optional<zuzoze::StreamRegion>& shownRegion() const { return shownRegion_; }
  zuzoze::KeyMapping keyMapping() const { return keyMapping_; }
  bool virtualDisplayWanted() const { return virtualDisplayWanted_; }
  bool virtualDisplayOn() const { return virtualDisplayOn_; }
  bool stowed() const { return core_.stowed(); }
  bool isClosed() const { return closed_; }
  bool hasEnded() const { return core_.ended(); }
  std::optional<std::uint32_t> extraDisplay() const { return core_.extraDisplay(); }
  bool heldSwitcher() const { return heldSwitcher_; }
  std::optional<std::uint32_t> switcherPick() const { return switcherPick_; }
  std::optional<std::uint64_t> windowPick() const { return windowPick_; }
  void clearWindowPick() {
    windowPick_.reset();
    publish();
  }
  // HID usages of the keys held down here now.
  const std::set<int>& heldKeys() const { return heldKeys_; }
  const zuzoze::KeyTranslator& keys() const { return keys_; }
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
  void syncModifiers() { sendKeys(keys_.beforePointer()); }

  // --- control messages from the host ---
  void handle(const zuzoze::ControlMessage& message);

  // --- timers, statistics, previews, sound, put-away ---
  void releaseAll();
  void setPreviews(std::optional<std::int64_t> width, const std::string& user);
  void applySound() { sound_.apply(); }
  void setStowed(bool stowed);  // sets the flag; the model then calls applyStowed
  void applyStowed();

  // --- keyboard ---
  // Returns the local command the press produced, for the view to run.
  std::optional<zuzoze::PlimCommand> key(int usage, bool down);
  void setKeyMapping(zuzoze::KeyMapping mapping);
  // How this computer's Ctrl, Alt and Super become a Mac host's ⌃, ⌥ and ⌘ in each mapping, the
  // menus' title of the mapping ("Ctrl is ⌘, as PC shortcuts").
  static std::string keyMappingTitle(zuzoze::KeyMapping mapping);
  // The default of `applicationActive`: whether the user works in this application now, that is
  // one of its windows is active, or it shows no window at all (a headless client, run for the
  // user who started it).
  static bool userWorksHere(bool aWindowIsActive, bool showsAWindow) {
    return SessionClipboard::userWorksHere(aWindowIsActive, showsAWindow);
  }
  void sendWindowsKey();
  void sendCtrlAltDel();
  std::string keyDescription() const;

  // --- pointer, wheel, swipe, zoom ---
  void setViewport(const zuzoze::Viewport& viewport);
  void mouseMoved(double dx, double dy);
  void button(zuzoze::MouseButton button, bool down, std::int64_t clickCount);
  void wheel(double x, double y);
  void swipe(const zuzoze::SwipeAction& action);
  bool swipesToHost() const;
  void setSwipesToHost(bool on);
  bool pinchMagnifies() const;
  // Off also goes back to the whole display.
  void setPinchMagnifies(bool on);
  bool captureForGames() const;
  void setZoom(const zuzoze::ViewZoom& zoom);
  void follow(double x, double y);
  void requestDetail();
  void applyPendingRegion(bool force);
  void select(std::uint32_t display);
  void stepDisplay(int step);
  void selectWindow(std::uint64_t window);
  std::optional<std::uint64_t> pickedWindow() const;
  void stepWindowPick(int step);
  void setCaptureFollows(bool on) { captureFollows_ = on; }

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

  void sendKeys(const std::vector<zuzoze::KeyOut>& keys);
  void ended(const std::string& reason);
  void startReader();
  void takeCursor(std::uint16_t sequence, const zuzoze::datagram::CursorPosition& cursor);
  void snapshot(const std::shared_ptr<const zuzoze::DecodedPicture>& picture);
  void beginActivity();

  void handleWelcome(const zuzoze::HostWelcome& welcome);
  void handleStream(const zuzoze::StreamDescription& stream);
  void handleDisplays(const zuzoze::DisplayList& list);
  void handleVirtualDisplay(const zuzoze::VirtualDisplayState& state);

  void startTimers();
  void tick();
  void reportStats();
  void sendPreviewRequest();

  void noteHeld(int usage, bool down);
  void optionPressedAlone(int usage);
  void optionReleased(int usage);
  void openHeldSwitcher();
  void closeHeldSwitcher();
  void modifierReleased();
  void stepPick(int step);
  bool controlHeld() const;
  bool optionHeld() const;
  bool windowsKeyIsControl() const;
  bool windowsKeyIsOption() const;
  bool isWindowsRoleKey(int usage) const;
  std::vector<zuzoze::DisplayInfo> displaysInOrder() const;
  zuzoze::KeyTranslator makeTranslator() const;
  void publish() { emit changed(); }

  const PlimHost host_;
  PlimServices services_;
  SessionCore core_;
  PlimClock& clock_;
  std::shared_ptr<zuzoze::VideoPipeline> pipeline_;
  std::shared_ptr<zuzoze::DisplayLayer> displayLayer_;
  std::unique_ptr<PlimGamepads> gamepads_;
  SessionClipboard clipboard_;
  SessionSound sound_;

  std::optional<zuzoze::StreamDescription> stream_;
  std::pair<double, double> videoSize_{0, 0};
  std::optional<zuzoze::DisplayList> displays_;
  std::string statsText_;
  std::optional<Arriving> arriving_;
  std::map<std::uint32_t, CursorImage> cursors_;
  std::optional<HostCursor> hostCursor_;
  std::optional<std::string> bye_;
  std::optional<zuzoze::LinkPath> path_;
  int displayChanges_ = 0;
  std::map<std::uint32_t, QImage> previews_;
  std::vector<zuzoze::WindowInfo> windows_;
  std::optional<std::uint64_t> windowPick_;
  std::vector<std::string> controllers_;
  zuzoze::ViewZoom zoom_;
  std::optional<zuzoze::StreamRegion> shownRegion_;
  zuzoze::KeyMapping keyMapping_;
  zuzoze::KeyTranslator keys_;
  bool virtualDisplayWanted_ = false;
  bool virtualDisplayOn_ = false;
  bool closed_ = false;

  zuzoze::ClockSync clockSync_{16};
  std::uint32_t pingID_ = 0;
  std::optional<std::uint16_t> lastCursorSequence_;
  std::unique_ptr<PlimTimer> timers_;
  int tickCount_ = 0;
  zuzoze::Viewport sentViewport_;
  struct PendingViewport {
    zuzoze::Viewport viewport;
    PlimClock::TimePoint since;
  };
  std::optional<PendingViewport> pendingViewport_;
  std::pair<double, double> motionRemainder_{0, 0};
  std::pair<double, double> wheelRemainder_{0, 0};
  std::optional<std::int64_t> previewWidth_;
  std::map<std::string, std::int64_t> previewUsers_;
  std::unique_ptr<PlimTimer> regionTask_;
  std::unique_ptr<PlimTimer> regionPendingTask_;
  std::optional<zuzoze::StreamRegion> regionRequested_;
  struct RegionPending {
    std::optional<zuzoze::StreamRegion> region;
    PlimClock::TimePoint since;
  };
  std::optional<RegionPending> regionPending_;
  std::optional<PlimClock::TimePoint> lastKeyframeShown_;
  std::unique_ptr<platform::PowerInhibit> activity_;
  std::unique_ptr<PlimTimer> closeTask_;

  bool heldSwitcher_ = false;
  std::optional<std::uint32_t> switcherPick_;
  std::set<int> heldKeys_;
  struct ControlTap {
    PlimClock::TimePoint since;
    bool alone = true;
  };
  std::optional<ControlTap> controlTap_;
  struct OptionTap {
    PlimClock::TimePoint since;
    bool alone = true;
    bool held = false;
  };
  std::optional<OptionTap> optionTap_;
  std::unique_ptr<PlimTimer> optionHoldTask_;
  zuzoze::WindowsSwipeKeys swipeKeys_;
  bool swipeSteppedOnMac_ = false;
  std::vector<zuzoze::MouseButton> heldButtons_;
  std::optional<zuzoze::Point> lastHostCursor_;
  bool captureFollows_ = false;
  int snapshotCount_ = 0;
};

}  // namespace vzclient
