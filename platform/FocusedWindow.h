#pragma once
// The window the local user works in, as the desktop lets a program see it
// (DesktopEnvironment::focusedWindow). On X11 the window manager's list says it (DesktopWindows).
// On a Wayland desktop only the compositor knows: KDE Plasma tells it to a script of KWin's own,
// wlroots compositors in their foreign-toplevel list (with the window's output for its frame);
// GNOME tells no program. It is watched only while the user's sharing grant stands, and nothing
// is told otherwise.
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct FocusedWindow {
  std::uint64_t id = 0;                      // lasting while the window lives
  // Its frame in the desktop's logical coordinates; where the compositor tells only the output it
  // shows on, that output's.
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const FocusedWindow&) const = default;
};

}  // namespace platform
