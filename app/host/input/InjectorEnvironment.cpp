#include "app/host/input/InjectorEnvironment.h"

#include <utility>

#include "app/host/services/PowerAssertion.h"

namespace vzhost {

InjectorEnvironment InjectorEnvironment::system(std::shared_ptr<platform::DesktopEnvironment> desktop) {
  InjectorEnvironment e;
  e.openInput = [desktop] { return desktop->input(); };
  e.uptime = &uptimeSeconds;
  e.declareActivity = [] { UserActivity::shared().declare(); };
  e.openPen = [desktop](std::string* why) { return desktop->penTablet(why); };
  e.openWindows = [desktop] { return desktop->windows(); };
  e.gestures = desktop->gestures();
  e.grant = desktop->grant();
  return e;
}

}  // namespace vzhost
