#pragma once
// The desktop the host runs on, as one object per kind (the X server, GNOME, KDE, wlroots, another
// Wayland compositor): it hands out every role the host uses and speaks its own words for what it
// offers and what it cannot do, so that no caller asks which desktop it is on. Made by
// makeDesktop (Desktop.h) once for each role of the process at its launch, and handed in to
// whatever needs the desktop: nothing reaches a role any other way. An X display named outright
// is always the X server's.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clipboard.h"
#include "platform/DesktopGestures.h"
#include "platform/DesktopNotifications.h"
#include "platform/DesktopScreen.h"
#include "platform/DesktopWindows.h"
#include "platform/FocusedWindow.h"
#include "platform/InputRecorder.h"
#include "platform/MonitorBlanking.h"
#include "platform/PenTablet.h"
#include "platform/ScreenPermission.h"
#include "platform/VirtualMonitor.h"

namespace platform {

class DesktopEnvironment {
 public:
  virtual ~DesktopEnvironment() = default;

  // The grant to share the screen and take input: on Wayland the process's one portal session.
  virtual std::shared_ptr<ScreenPermission> grant() = 0;
  virtual std::shared_ptr<DesktopScreen> screen() = 0;
  virtual std::unique_ptr<DesktopPointer> pointer() = 0;
  virtual std::unique_ptr<DesktopInput> input() = 0;
  // The keys and words for the trackpad gestures its input cannot post; one for each injector.
  virtual std::unique_ptr<DesktopGestures> gestures() = 0;
  // The desktop's clipboard, made at the first call that finds one and kept open from then on (so
  // that text it took stays offered after its user is gone): every caller shares it. Null where
  // the desktop lends none now, with the reason in `why` (may be null).
  virtual std::shared_ptr<Clipboard> clipboard(std::string* why) = 0;
  // The desktop lends the host its clipboard at all; `why` says why not.
  virtual bool lendsClipboard(std::string* why) = 0;
  // The window manager's list of windows (on Wayland the X server's windows only).
  virtual std::unique_ptr<DesktopWindows> windows() = 0;
  // Other programs' windows are listed, raised and captured one by one.
  virtual bool listsWindows() = 0;
  // The compositor tells its focused window, among all of its windows (the window list tells
  // nothing there); it starts telling at the first question.
  virtual bool compositorTellsFocus(std::string* why) = 0;
  // Where the compositor tells: the focused window as last told, nothing while none is focused,
  // before the compositor first told, or while the grant does not stand (a call then starts
  // watching, so the answer comes at a later call). Never waits. Nothing elsewhere.
  virtual std::optional<FocusedWindow> focusedWindow() = 0;
  // The host is quitting: what this object put into the desktop outside the host's process (a
  // script in the compositor) goes now, on this thread, and nothing is put there again. Others
  // may hold the object until the process ends, so its end cannot wait for that.
  virtual void hostQuits() {}
  // The privacy covers' blanking of the monitors; null with the reason where the desktop has none.
  virtual std::unique_ptr<MonitorBlanking> covers(const std::string& stateFolder, std::string* why) = 0;
  // The recorder of the desktop's raw input, for the self-tests.
  virtual std::unique_ptr<InputRecorder> recorder(std::string* why) = 0;
  // A virtual monitor made for the host; null with the reason in `error`.
  virtual std::unique_ptr<VirtualMonitor> makeMonitor(const std::string& name, std::string* error) = 0;
  // Whether makeMonitor can work here at all; `why` says why not.
  virtual bool makesMonitors(std::string* why) = 0;
  // A pen tablet of the host's own, seen by the desktop as a real one (pressure, tilt, eraser);
  // null with the reason in `why` where there is none: no writable /dev/uinput, or a desktop that
  // takes remote input only through its grant (a device of ours would reach past it, and on
  // after a Stop).
  virtual std::unique_ptr<PenTablet> penTablet(std::string* why) = 0;
  // Where its notification service shows banners, for the self-test that looks for one; nothing
  // where the desktop cannot tell.
  virtual std::optional<BannerPlace> bannerPlace() = 0;
  // The window manager by name where no X window list names it.
  virtual std::string windowManager() = 0;
  // The log's lines on this desktop at launch: which it is, why it was chosen, how `grant` shares
  // and what it does not offer.
  virtual std::vector<std::string> introduction(ScreenPermission& grant) = 0;
};

}  // namespace platform
