#pragma once
// The client's input posted into the desktop (X11: XTest; Wayland: the portal's remote desktop
// session), one injector per streaming session. It decides per input whether it may be posted
// (input mode and trust: the grant allows input and the posting connection opened), logs what it
// holds back, keeps the pointer on the streamed display, and turns fractional scroll and wheel
// amounts into whole steps.
//
// Threads: the inputs (handle(), releasePen()) run on the session's input thread, the
// InputWorker the session hands the injector to (runsOn), and so do its parts' handlers; a
// development build stops when one comes from elsewhere (VZ_ON_SEQUENCE, base/ThreadRole.h).
// The other operations are for any thread and left unchecked on purpose: the stream sequence
// sets the desktop and moves the pointer on a display switch, the cursor tracker reads the
// pointer, the session reads the mode and trust and takes the buttons left down at its end.
// One mutex guards the state; it is never held while posting or logging. One poster at a time
// goes onto the connection (the post lock), whichever thread it is on.
//
// Gestures and overviews are its GestureInjector's, which posts through the injector
// (InputPosting); the pen is its PenInjector's, which posts through it too (PenPosting), with the
// same shouldPost, noteMove and place as the rest.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/host/common/HostOptions.h"
#include "app/host/input/DelayedTask.h"
#include "app/host/input/GestureInjector.h"
#include "app/host/input/InjectorEnvironment.h"
#include "app/host/input/InputPosting.h"
#include "app/host/input/InputSink.h"
#include "app/host/input/InputThread.h"
#include "app/host/input/PenInjector.h"
#include "app/host/input/TextRuns.h"
#include "kit/input/ClickCounter.h"
#include "kit/input/Datagram.h"
#include "kit/input/Geometry.h"
#include "kit/input/HostPen.h"
#include "kit/input/PenDatagram.h"
#include "kit/protocol/GestureEvent.h"
#include "kit/protocol/KeyEvent.h"
#include "kit/protocol/MouseButtonEvent.h"
#include "kit/protocol/PenState.h"
#include "platform/DesktopGestures.h"
#include "platform/DesktopScreen.h"
#include "platform/DesktopWindows.h"
#include "platform/PenTablet.h"
#include "platform/ScreenPermission.h"

namespace vzhost {

class InputWorker;

class InputInjector final : public InputSink, private PenPosting {
 public:
  using Kind = InputPosting::Kind;

  using Environment = InjectorEnvironment;

  // X has no system double-click interval; this is the common desktop default.
  static constexpr double doubleClickInterval = 0.4;
  // Pixels of continuous scroll per wheel step: X posts scrolling only as wheel buttons.
  static constexpr double pixelsPerWheelStep = 50;
  // Typed text goes out in runs of at most this many UTF-16 units.
  static constexpr std::size_t textRunUnits = 20;

  InputInjector(InputMode mode, zuzoze::Rect desktop, Environment environment);
  ~InputInjector();
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // From now on the inputs run on `worker`'s thread, and are checked to.
  void runsOn(const InputWorker& worker);
  // Input thread.
  void handle(const HostInputEvent& event) override;

  InputMode mode() const { return mode_; }
  // Inject mode and trusted: the session applies the client's clipboard only then.
  bool injects();
  // "dry-run"; else "inject" or "move-only" when trusted; else "untrusted".
  std::string effectiveModeName();
  // The real pointer when input is really posted, else where the injector last put it.
  zuzoze::Point cursorPositionForClient();

  zuzoze::Rect desktop();
  // `pixels`: the display's size in pixels where it has more than one a point, so that its last
  // pixel, not only its last point, is reached.
  void setDesktop(zuzoze::Rect frame, std::optional<zuzoze::Size> pixels = std::nullopt);
  // Frames of every display of the last display list, the streamed one included, in list order.
  void setFollowDisplays(std::vector<zuzoze::Rect> frames);
  using PointerLeftDesktop = std::function<void(zuzoze::Point)>;
  // Called (on the input thread) when relative motion carried the pointer into a follow display.
  void setOnPointerLeftDesktop(PointerLeftDesktop callback);
  // Called (on the input thread) with the characters of a text the desktop could not
  // type (its keyboard layout has no key for them), for the client's user and never a log.
  using TextLost = std::function<void(const std::u32string& lost)>;
  void setOnTextLost(TextLost callback);
  // Called once, with the desktop's reason, when the desktop first refused input (it was not
  // injected: a point its pointer cannot reach), for the client's user.
  using InputRefused = std::function<void(const std::string& why)>;
  void setOnInputRefused(InputRefused callback);
  zuzoze::Point position();

  // On a display switch (the stream sequence): the pointer's position becomes `point`, and the
  // pointer is moved there when motion is posted. Returns whether it was moved.
  bool warpPointer(zuzoze::Point point);
  // The buttons inputs left down, forgotten here; the session releases each with a button-up.
  std::set<zuzoze::MouseButton> takePressedButtons();

  // Input thread: lifts a held pen and takes it out of range (session start and end).
  void releasePen();
  // Magnification that makes one Control+wheel step of zoom.
  static constexpr double zoomStep = GestureInjector::zoomStep;

  // Text split into runs of at most `units` UTF-16 units (TextRuns.h).
  static std::vector<std::u32string> textRuns(std::string_view utf8, std::size_t units = textRunUnits) {
    return splitTextRuns(utf8, units);
  }

 private:
  double now() const;  // the environment's uptime
  bool trustedLocked();
  // The desktop takes no remote input at all; `input`: a client's input met that, said once.
  bool viewOnly(bool input);
  bool shouldPost(Kind kind, const std::function<std::string()>& describe = {}) override;
  bool noteMove() override;
  void summarise(const std::string& label);
  std::string desktopAnswers();
  void sayKeyAnswers(const std::string& what);
  // Under the caller's lock: the point on the desktop and the delta from the previous position.
  std::pair<zuzoze::Point, zuzoze::Vector> place(zuzoze::NormalizedPoint point);
  zuzoze::Point clampedLocked(zuzoze::Point p, const zuzoze::Rect& frame) const;
  void postMove(zuzoze::Point to, zuzoze::Vector delta);
  void postButton(const zuzoze::MouseButtonEvent& event, zuzoze::Point at);
  void postKey(const zuzoze::KeyEvent& event) override;
  void postText(const std::string& text);
  void postScroll(double dx, double dy, zuzoze::ScrollPhase phase, zuzoze::MomentumPhase momentum);
  void postWheel(int dx, int dy);
  // Posts on the connection (serialised); nothing when there is none.
  void withInput(const std::function<void(platform::DesktopInput&)>& post);
  void withModifiers(zuzoze::KeyModifiers modifiers, const std::function<void(platform::DesktopInput&)>& post) override;

  void handleMove(const hostinput::Move& m);
  void handleMouseMotion(const hostinput::MouseMotion& m);
  void handleButton(const zuzoze::MouseButtonEvent& event);
  void handleKey(const zuzoze::KeyEvent& event);

  // For the pen (PenPosting).
  zuzoze::Point placePen(zuzoze::NormalizedPoint point) override;
  void penTouched() override;
  void postExclusively(const std::function<void(platform::DesktopInput*)>& post) override;
  const InputThread& inputThread() const override { return thread_; }

  const InputMode mode_;
  const Environment env_;
  InputThread thread_;  // before the parts, which check against it
  GestureInjector gestures_;  // with a lock of its own
  PenInjector pen_;  // with a lock of its own

  std::mutex lock_;  // guards everything below
  zuzoze::Rect desktop_;
  zuzoze::Vector pixel_{1, 1};  // the desktop's pixel in points
  zuzoze::Point position_;
  std::set<zuzoze::MouseButton> pressedButtons_;
  zuzoze::Vector scrollRemainder_;
  zuzoze::Vector scrollStepRemainder_;  // whole pixels not yet a wheel step
  struct {
    bool value = false;
    std::optional<double> checked;
  } trustedCache_;
  bool flushScheduled_ = false;
  int movesSinceLog_ = 0;
  std::vector<zuzoze::Rect> followDisplays_;
  zuzoze::Vector wheelRemainder_;
  PointerLeftDesktop onPointerLeftDesktop_;
  TextLost onTextLost_;
  InputRefused onInputRefused_;
  std::shared_ptr<platform::DesktopInput> input_;  // set once trusted

  std::mutex postLock_;  // one poster at a time on the connection
  std::unique_ptr<DelayedTask> moves_;  // the move summary's timer
  std::atomic<bool> refusalSaid_{false};  // the desktop's reason for a refusal was logged
  std::atomic<bool> lateSaid_{false};     // which call went unanswered in time was logged
  std::atomic<bool> uncheckedSaid_{false};  // that text went unchecked was logged
  std::atomic<bool> viewOnlySaid_{false};   // that the desktop takes no remote input was logged
};

}  // namespace vzhost
