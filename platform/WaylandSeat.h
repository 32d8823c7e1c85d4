#pragma once
// What a window on a Wayland compositor asks of the compositor beyond what the toolkit does:
// its keyboard shortcuts for the window (keyboard-shortcuts-inhibit), and the pointer held
// still over the window while its motion arrives as deltas (pointer-constraints with
// relative-pointer). The toolkit's own connection is used, so the requests name the
// toolkit's surfaces; the handles are the raw `wl_display*` and `wl_surface*`.
//
// Threads: main thread only, the thread that dispatches the connection's default queue,
// where every callback below runs.
#include <functional>
#include <memory>

namespace platform {

class WaylandSeat {
 public:
  // Ends the request it stands for when dropped.
  class Request {
   public:
    virtual ~Request() = default;
  };

  virtual ~WaylandSeat() = default;
  // Null without a display or without a seat.
  static std::unique_ptr<WaylandSeat> open(void* wlDisplay);

  virtual bool offersShortcutsInhibit() const = 0;
  virtual bool offersPointerLock() const = 0;

  // Asks that the compositor's shortcuts go to `wlSurface` while it has the keyboard. The
  // compositor may ask its user first; `answer(true)` when it hands them over, `answer(false)`
  // when it keeps or takes them back. Null when the compositor does not offer it.
  virtual std::unique_ptr<Request> inhibitShortcuts(void* wlSurface, std::function<void(bool active)> answer) = 0;

  // Holds the pointer still over `wlSurface` (from when the pointer is over it) and reports its
  // motion, accelerated as the desktop moves its pointer, in surface units. `locked(false)`
  // when the compositor lets it go (the window lost the pointer). Null when not offered.
  virtual std::unique_ptr<Request> lockPointer(void* wlSurface, std::function<void(double dx, double dy)> motion,
                                               std::function<void(bool locked)> locked) = 0;
};

}  // namespace platform
