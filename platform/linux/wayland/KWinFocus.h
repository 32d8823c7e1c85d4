#pragma once
// The focused window on KDE Plasma, told by a script of KWin's own while the sharing grant stands
// (see FocusedWindow.h).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/FocusedWindow.h"
#include "platform/ScreenPermission.h"

namespace platform::wayland {

// KDE's desktop object's: the script loaded at the first question while `grant` stands, unloaded
// when it ends, at close() and with this object.
class KWinFocus {
 public:
  explicit KWinFocus(std::shared_ptr<ScreenPermission> grant);
  ~KWinFocus();
  KWinFocus(const KWinFocus&) = delete;
  KWinFocus& operator=(const KWinFocus&) = delete;
  // The focused window as KWin last told it; nothing while the grant does not stand.
  std::optional<FocusedWindow> focused();
  // The script is unloaded now, on this thread, and never loaded again: the host quits.
  void close();

 private:
  class Watch;
  struct Watcher;
  const std::shared_ptr<ScreenPermission> grant_;
  const std::shared_ptr<Watcher> watcher_;
};

// What one of the script's calls tells, from its window id and numbers (x, y, width, height):
// `window` empty when the id is (none focused). Nothing when the call is not of the script's
// shape (not four numbers, a frame of no size).
struct Told {
  std::optional<FocusedWindow> window;
};
std::optional<Told> toldBy(const std::string& id, const std::vector<double>& numbers);

}  // namespace platform::wayland
