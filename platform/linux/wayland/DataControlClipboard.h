#pragma once
// The clipboard of a compositor that lends it to a privileged client over
// zwlr_data_control_manager_v1 (KDE Plasma's KWin, wlroots compositors such as sway): the
// selection is read and set without a window of ours. Any client may use it, so the host holds it
// only under the user's approval (see WaylandBackends' openClipboard).
//
// Nothing waits for the compositor or another program: a queue of its own on the process's
// connection and a thread of its own dispatch the protocol; text() answers from what was read and
// starts a read in the background (at most 256 KiB and a second; the change count grows once the
// text is in); a paste of ours is written on a thread of its own within the same bounds as GNOME's.
#include <memory>

#include "platform/Clipboard.h"
#include "platform/linux/wayland/WaylandConnection.h"

namespace platform::wayland {

// On `link`'s connection; null where the compositor of WAYLAND_DISPLAY does not offer the
// interface or has no seat.
std::shared_ptr<Clipboard> openDataControlClipboard(WaylandLink& link);

}  // namespace platform::wayland
