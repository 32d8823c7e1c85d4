#include "app/client/ui/SystemKeys.h"

#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

#include "app/client/common/PlimLog.h"
#include "app/client/store/PlimSettings.h"
#include "app/client/ui/WaylandWindows.h"
#include "kit/input/DesktopKeys.h"
#include "platform/DesktopScreen.h"

namespace vzclient {

bool SystemKeys::trusted() {
  if (wayland::running()) return wayland::seat() && wayland::seat()->offersShortcutsInhibit();
  if (wayland::throughXWayland()) return false;
  // Only a connection to an X server can grab the keyboard from the window manager, and only
  // one that is no XWayland (whose compositor keeps its shortcuts), as the server itself says.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 && x11->connection() && platform::keyboardGrabTakesShortcuts(x11->display());
}

std::string SystemKeys::needs() {
  if (wayland::running())
    return "System shortcuts need a desktop that lets Kuv Plim inhibit its shortcuts, such as GNOME or KDE Plasma.";
  if (wayland::throughXWayland())
    return "System shortcuts need Kuv Plim's windows on Wayland itself, not through XWayland.";
  return "System shortcuts need the X keyboard grab for Kuv Plim: log in to an X11 session.";
}

void SystemKeys::setActive(bool on) {
  if (on == active_) return;
  if (on && (!owner_ || !trusted() || !owner_->isVisible())) return;
  if (!owner_) {
    active_ = false;
    inhibit_.reset();
    return;
  }
  if (on && wayland::running()) {
    const int asked = ++asked_;
    handedOver_ = refusalTold_ = false;
    inhibit_ = wayland::seat()->inhibitShortcuts(wayland::surface(owner_),
                                                 [this, asked](bool handedOver) { answered(asked, handedOver); });
    if (!inhibit_) return;
    PlimLog::line("system keys: asked the compositor for its shortcuts");
    QTimer::singleShot(patienceMs, owner_, [this, asked] {
      if (asked == asked_ && !handedOver_ && !refusalTold_) answered(asked, false);
    });
  } else if (on) {
    // Another client's grab (a screen locker, an open menu elsewhere) makes the server refuse ours.
    QWindow* window = owner_->window()->windowHandle();
    if (!window || !window->setKeyboardGrabEnabled(true)) {
      PlimLog::line("system keys: the X server refused the keyboard grab");
      return;
    }
    owner_->grabKeyboard();
  } else if (inhibit_) {
    ++asked_;
    inhibit_.reset();
  } else {
    owner_->releaseKeyboard();
  }
  active_ = on;
}

void SystemKeys::answered(int asked, bool handedOver) {
  if (asked != asked_) return;
  handedOver_ = handedOver;
  if (handedOver) {
    PlimLog::line("system keys: the compositor hands its shortcuts to this window");
    if (refusalTold_ && onAnswer) onAnswer(true);
    refusalTold_ = false;
    return;
  }
  // The compositor also takes them back when the window loses the keyboard, which the toolkit
  // hears of a moment later: only a window still active was refused.
  QTimer::singleShot(200, owner_, [this, asked] {
    if (asked != asked_ || handedOver_ || refusalTold_ || !owner_ || !owner_->window()->isActiveWindow()) return;
    PlimLog::line("system keys: the compositor keeps its shortcuts");
    refusalTold_ = true;
    if (onAnswer) onAnswer(false);
  });
}

}  // namespace vzclient

namespace vzclient {

bool SystemKeys::inFullScreenWanted() {
  return UserDefaults::standard().boolean("systemKeysInFullScreen").value_or(true);
}

std::string SystemKeys::goingNotice(bool fullScreen) {
  const auto chord = zuzoze::DesktopKeys::chordText(zuzoze::PlimCommand::toggleSystemKeys);
  if (fullScreen)
    return "Full screen: Alt+Tab, Super and the like go to the host. " + chord + " keeps them on this computer.";
  return "Alt+Tab, Super and the like go to the host. " + chord + " takes them back.";
}

std::optional<std::string> SystemKeys::follow(bool fullScreen, bool windowActive, bool viewLeft, bool announce) {
  const bool before = wanted;
  const bool byView = (inWindow || (fullScreen && inFullScreenWanted())) && !viewLeft;
  bool on = false;
  wanted = byView && trusted();
  if (wanted) on = windowActive;
  setActive(on);
  const bool refused = on && !active();  // the X server kept the keyboard
  if (!announce) return std::nullopt;
  if (wanted == before && (!byView || wanted)) return std::nullopt;
  std::optional<std::string> notice;
  if (wanted != before && !byView) {
    notice = "System shortcuts stay on this computer.";
  } else if (!trusted()) {
    if (fullScreen) notice = "Alt+Tab and the like stay on this computer. " + needs();
  } else if (wanted && !refused) {
    notice = goingNotice(fullScreen);
  } else {
    notice = "System shortcuts stay on this computer.";
  }
  // What holds now: a refused grab left the keys here.
  PlimLog::line(std::string("system keys ") + (wanted && !refused ? "on" : "off") + (fullScreen ? " (full screen)" : ""));
  return notice;
}

std::optional<std::string> SystemKeys::toggle(bool fullScreen, bool windowActive, bool viewLeft) {
  if (wanted) {
    inWindow = false;
    if (fullScreen) UserDefaults::standard().set("systemKeysInFullScreen", false);
  } else {
    if (!trusted()) return needs();
    if (fullScreen) UserDefaults::standard().set("systemKeysInFullScreen", true);
    else inWindow = true;
  }
  return follow(fullScreen, windowActive, viewLeft, true);
}

}  // namespace vzclient
