#pragma once
// The desktop objects, one per kind, as the chooser (linux/Desktop.cpp) makes them. `reason` says
// why that desktop was chosen, for the log.
#include <memory>
#include <string>

#include "platform/DesktopEnvironment.h"

namespace platform::desktops {

// The X server of `display` (empty: $DISPLAY).
std::shared_ptr<DesktopEnvironment> makeX11(const std::string& display, std::string reason);
// The Wayland compositor of this session, of the kind its desktop names.
std::shared_ptr<DesktopEnvironment> makeWayland(std::string reason);
std::shared_ptr<DesktopEnvironment> makeGnome(std::string reason);
std::shared_ptr<DesktopEnvironment> makeKde(std::string reason);
std::shared_ptr<DesktopEnvironment> makeWlroots(std::string reason);
// A Wayland compositor known by none of the above: the portals, and its compositor's interfaces
// where they answer.
std::shared_ptr<DesktopEnvironment> makeOtherWayland(std::string reason);

}  // namespace platform::desktops
