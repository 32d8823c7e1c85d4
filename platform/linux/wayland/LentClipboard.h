#pragma once
// The clipboard a Wayland desktop lends the host (MutterClipboard.cpp).
#include <memory>
#include <string>

#include "platform/Clipboard.h"
#include "platform/linux/wayland/DesktopFacts.h"
#include "platform/linux/wayland/PortalSession.h"

namespace platform::wayland {

// The clipboard through the portal session where the portal has one, else through the
// compositor's own remote-desktop session (GNOME) or its data-control interface (KDE, wlroots),
// as the desktop's facts say, which then serve only while the user's approval of remote
// interaction stands; null elsewhere, with the reason in `why`.
// A data-control clipboard speaks on `link`'s connection.
std::shared_ptr<Clipboard> openClipboard(const std::shared_ptr<PortalSession>& portal, const DesktopFacts& facts,
                                         const std::shared_ptr<WaylandLink>& link, std::string* why = nullptr);
// That compositor's own clipboard (GNOME's), whatever the portal has; null where there is none.
std::shared_ptr<Clipboard> compositorClipboard(const std::shared_ptr<PortalSession>& portal);

}  // namespace platform::wayland
