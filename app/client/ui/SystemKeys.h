#pragma once
// System shortcuts for the host: while the session window is active and the
// user wants them, the desktop's own shortcuts (Alt+Tab, Super, Ctrl+Alt+arrows)
// reach the view and go to the host like any other key. On X11 the window holds
// the keyboard grab; on Wayland it asks the compositor to inhibit its shortcuts
// for the window, which the compositor may first ask its user about, so the
// answer comes later. Either is dropped as soon as the window stops being
// active, so the user is never locked out.
//
// Threads: main thread.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/WaylandSeat.h"

namespace vzclient {

class SystemKeys {
 public:
  explicit SystemKeys(QWidget* owner) : owner_(owner) {}
  ~SystemKeys() { setActive(false); }

  // The desktop this program's windows are on can hand its shortcuts to a window: an X server
  // (whose keyboard grab it can ask for), or a Wayland compositor that offers to inhibit its
  // shortcuts. Windows that go through XWayland cannot: the compositor keeps its shortcuts.
  static bool trusted();
  // What system shortcuts need where they are not trusted, in the user's words.
  static std::string needs();

  // System keys switched on for the view's state and possible here.
  bool wanted = false;
  // The user switched them on for the window (not full screen), for as long as it is open.
  bool inWindow = false;
  // The user default "systemKeysInFullScreen", true when absent.
  static bool inFullScreenWanted();
  // The notice of keys that go to the host now.
  static std::string goingNotice(bool fullScreen);

  // Follows the view's state: wanted where the user switched them on for this state, active
  // while the window is the active one. When `announce`, the notice that says what holds now
  // (none when nothing changed), and a log line.
  std::optional<std::string> follow(bool fullScreen, bool windowActive, bool viewLeft, bool announce);
  // The user's switch: off, or on for this state; the notice when they cannot be had here.
  std::optional<std::string> toggle(bool fullScreen, bool windowActive, bool viewLeft);
  bool active() const { return active_; }
  // Stays inactive, with a log line, when the X server refuses the grab.
  void setActive(bool on);
  // A Wayland compositor's answer, after the switch was announced: false when it keeps its
  // shortcuts (it says no by not answering, so silence for `patience` counts as no; or it takes
  // them back), true when it hands them over after such a no (its user allowed it late).
  std::function<void(bool handedOver)> onAnswer;
  static constexpr int patienceMs = 5000;

 private:
  void answered(int asked, bool handedOver);

  QPointer<QWidget> owner_;
  bool active_ = false;
  std::unique_ptr<platform::WaylandSeat::Request> inhibit_;
  int asked_ = 0;            // the request an answer belongs to
  bool handedOver_ = false;  // the compositor's last answer to it
  bool refusalTold_ = false;
};

}  // namespace vzclient
