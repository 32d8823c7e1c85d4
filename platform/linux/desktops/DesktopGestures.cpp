// The overview and workspace keys of the window managers that have them: GNOME Shell's Super
// (Activities) and Super+Page Down/Up, KWin's Control+F10 and Control+F7 (all windows, the
// application's) and Control+Super+Right/Left.
#include "platform/DesktopGestures.h"

#include <utility>

#include "platform/linux/desktops/WindowManagers.h"

namespace platform {

using desktops::kGnomeShell;
using desktops::kKWin;

DesktopGestures::DesktopGestures(std::function<std::string()> windowManager, std::string compositor,
                                 std::string rotation)
    : windowManager_(std::move(windowManager)), compositor_(std::move(compositor)), rotation_(std::move(rotation)) {}

std::optional<KeyChord> DesktopGestures::overview(Overview which, std::string* why) const {
  std::string manager = windowManager_ ? windowManager_() : std::string();
  if (manager.empty()) manager = compositor_;
  if (manager == kGnomeShell) return KeyChord{227};
  if (manager == kKWin) return KeyChord{which == Overview::allWindows ? 67 : 64, true};
  if (why) *why = manager.empty() ? "no window manager overview" : manager + " has no overview";
  return std::nullopt;
}

std::optional<KeyChord> DesktopGestures::neighbour(int direction) const {
  if (compositor_ == kGnomeShell) return KeyChord{direction > 0 ? 0x4e : 0x4b, false, true};
  if (compositor_ == kKWin) return KeyChord{direction > 0 ? 0x4f : 0x50, true, true};
  return std::nullopt;
}

}  // namespace platform
