#pragma once
// The desktop's top-level windows as the window manager keeps them (EWMH on X11):
// listing, the active window, polite actions, and a picture of one window.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PixelBuffer.h"

namespace platform {

struct DesktopWindow {
  std::uint64_t id = 0;    // the client window's id
  std::int32_t pid = 0;    // the owning process (_NET_WM_PID), 0 when unknown
  std::string title;       // _NET_WM_NAME, else WM_NAME; may be empty
  std::string app;         // the application: WM_CLASS's class, else the process name; may be empty
  // The frame in root-window pixels, decorations included.
  double x = 0, y = 0, width = 0, height = 0;
  // 0 for ordinary application windows (normal or dialog, shown in task lists);
  // 1 for those that ask to stay out of task lists; 2 for docks, desktops, menus, tool windows.
  int layer = 0;
  std::optional<double> alpha;  // _NET_WM_WINDOW_OPACITY as 0...1, when set
};

class DesktopWindows {
 public:
  enum class Result { done, notOffered, failed };
  virtual ~DesktopWindows() = default;

  // Handed out by the desktop object (DesktopEnvironment::windows), each with a connection of
  // its own to the X display.

  // Viewable managed windows (not minimised, on the current desktop), front to back.
  virtual std::vector<DesktopWindow> onScreen() = 0;
  // One managed window, viewable or not; nothing when it is not managed.
  virtual std::optional<DesktopWindow> window(std::uint64_t id) = 0;
  // The window manager's active window, when there is one.
  virtual std::optional<std::uint64_t> active() = 0;
  // Asks the window manager to raise and focus the window (restoring it when minimised).
  virtual void activate(std::uint64_t id) = 0;
  // Asks the window manager to close the window (the application may ask to save first);
  // notOffered when the window does not allow closing.
  virtual Result close(std::uint64_t id) = 0;
  // Minimises the window; notOffered when the window does not allow it.
  virtual Result minimize(std::uint64_t id) = 0;
  // The window's own picture (its contents, without decorations), also where other
  // windows cover it when the server can redirect it; null when it cannot be read.
  virtual std::shared_ptr<PixelBuffer> capture(std::uint64_t id) = 0;

  // The window manager's desktops (workspaces): the current one and how many there are;
  // nothing when it keeps none (_NET_CURRENT_DESKTOP, _NET_NUMBER_OF_DESKTOPS).
  struct Desktops {
    int current = 0, count = 0;
  };
  virtual std::optional<Desktops> desktops() { return std::nullopt; }
  // Asks the window manager to show desktop `index` (0-based).
  virtual void showDesktop(int) {}
  // Asks the window manager to show a mapped top-level window of this program on every desktop
  // (EWMH sticky); nothing for an id that names no window of this program on the X server (a
  // toolkit window on Wayland, another program's).
  virtual void showOnAllDesktops(std::uint64_t) {}
  // Asks the window manager to keep a window of this program at the shape width : height when
  // the user resizes it (the ICCCM aspect hints); the toolkit's own size hints stay as they are.
  virtual void keepAspect(std::uint64_t, int /*width*/, int /*height*/) {}
  // The running window manager's name (_NET_SUPPORTING_WM_CHECK), empty when it gives none.
  virtual std::string managerName() { return {}; }
};

}  // namespace platform
