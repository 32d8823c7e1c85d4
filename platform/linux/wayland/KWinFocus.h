#pragma once
// The focused window on KDE Plasma, told by a script of KWin's own while the sharing grant stands
// (see FocusedWindow.h).
#include <optional>
#include <string>
#include <vector>

#include "platform/FocusedWindow.h"

namespace platform::wayland {

// Whether this Wayland desktop tells the focused window; `why` says why not.
bool kwinTellsFocus(std::string* why);
// The focused window as KWin last told it; nothing elsewhere and while the grant does not stand.
std::optional<FocusedWindow> kwinFocusedWindow();

// What one of the script's calls tells, from its window id and numbers (x, y, width, height):
// `window` empty when the id is (none focused). Nothing when the call is not of the script's
// shape (not four numbers, a frame of no size).
struct Told {
  std::optional<FocusedWindow> window;
};
std::optional<Told> toldBy(const std::string& id, const std::vector<double>& numbers);

}  // namespace platform::wayland
