#pragma once
// The desktop objects, one per kind, as the chooser (linux/Desktop.cpp) makes them. `reason` says
// why that desktop was chosen, for the log.
#include <memory>
#include <string>

#include "platform/DesktopEnvironment.h"

namespace platform::desktops {

// The X server of `display` (empty: $DISPLAY).
std::shared_ptr<DesktopEnvironment> makeX11(const std::string& display, std::string reason);
// The Wayland compositor of this session, of the kind its desktop names (XDG_CURRENT_DESKTOP,
// read here only).
std::shared_ptr<DesktopEnvironment> makeWayland(std::string reason);
// Of the kind the first name known in `currentDesktop` (a colon-separated list) says.
std::shared_ptr<DesktopEnvironment> makeWayland(std::string reason, const std::string& currentDesktop);
std::shared_ptr<DesktopEnvironment> makeGnome(std::string reason);
std::shared_ptr<DesktopEnvironment> makeKde(std::string reason);
std::shared_ptr<DesktopEnvironment> makeWlroots(std::string reason);
// A Wayland compositor known by none of the above: the portals, and its compositor's interfaces
// where they answer.
std::shared_ptr<DesktopEnvironment> makeOtherWayland(std::string reason);

}  // namespace platform::desktops
