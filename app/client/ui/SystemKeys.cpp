#include "app/client/ui/SystemKeys.h"

#include <QGuiApplication>

#include "app/client/PlimLog.h"

namespace vzclient {

bool SystemKeys::trusted() { return QGuiApplication::platformName() == "xcb"; }

void SystemKeys::setActive(bool on) {
  if (on == active_) return;
  if (on && (!owner_ || !trusted() || !owner_->isVisible())) return;
  active_ = on;
  if (!owner_) return;
  if (on) owner_->grabKeyboard();
  else owner_->releaseKeyboard();
}

}  // namespace vzclient
