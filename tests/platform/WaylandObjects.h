#pragma once
// The Wayland desktop objects as the tests reach them: this process's one (as the host's chooser
// makes it: one per process, so that the sharing dialog never comes twice) with its portal
// session and backend, and objects of each kind made apart for what they hold.
#include <memory>
#include <string>

#include "platform/DesktopEnvironment.h"
#include "platform/linux/desktops/Desktops.h"
#include "platform/linux/desktops/PortalEnvironment.h"
#include "platform/linux/wayland/PortalSession.h"
#include "platform/linux/wayland/WaylandBackends.h"
#include "tests/support/TestDesktop.h"

namespace vztest {

inline platform::wayland::Backend& waylandBackend(platform::DesktopEnvironment& desktop) {
  return dynamic_cast<platform::desktops::PortalEnvironment&>(desktop).backend();
}
// This process's desktop's (it must be a Wayland one).
inline platform::wayland::Backend& waylandBackend() { return waylandBackend(*vztest::desktop()); }
inline platform::PortalSession& portalSession() { return *waylandBackend().grant(); }

// The facts the object of the desktop `names` (as XDG_CURRENT_DESKTOP lists them) holds.
inline platform::wayland::DesktopFacts factsOf(const std::string& names) {
  return waylandBackend(*platform::desktops::makeWayland("test", names)).facts();
}

}  // namespace vztest
