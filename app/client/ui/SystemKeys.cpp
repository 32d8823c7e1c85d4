#include "app/client/ui/SystemKeys.h"

#include <QGuiApplication>
#include <QWindow>

#include "app/client/PlimLog.h"

namespace vzclient {

bool SystemKeys::trusted() {
  // Only a connection to an X server can grab the keyboard from the window manager.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 && x11->connection();
}

void SystemKeys::setActive(bool on) {
  if (on == active_) return;
  if (on && (!owner_ || !trusted() || !owner_->isVisible())) return;
  if (!owner_) {
    active_ = false;
    return;
  }
  if (on) {
    // Another client's grab (a screen locker, an open menu elsewhere) makes the server refuse ours.
    QWindow* window = owner_->window()->windowHandle();
    if (!window || !window->setKeyboardGrabEnabled(true)) {
      PlimLog::line("system keys: the X server refused the keyboard grab");
      return;
    }
    owner_->grabKeyboard();
  } else {
    owner_->releaseKeyboard();
  }
  active_ = on;
}

}  // namespace vzclient
