#pragma once
// An extra display that exists only for capture: a RandR 1.5 monitor placed in room
// added to the right of the X screen's framebuffer. It shows on no physical output;
// applications, window managers and the host's capture see it like any other monitor.
// Needs an X server whose framebuffer can grow (Xvfb started larger than it runs,
// the dummy driver, most real drivers); `create` says why when it cannot.
// On a Wayland desktop it is a monitor the compositor makes (GNOME: see WaylandBackends.h),
// captured through its own stream; elsewhere on Wayland `create` says there is none.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class VirtualMonitor {
 public:
  struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
  };
  virtual ~VirtualMonitor() = default;  // deletes the monitor and gives the room back

  // Made by the desktop object (DesktopEnvironment::makeMonitor): on X11 a RandR 1.5 monitor,
  // on Wayland the compositor's where it makes monitors.

  // The monitor's display id: the atom of its name, stable while the X server runs.
  virtual std::uint32_t id() const = 0;
  // Makes the monitor `width` x `height` pixels, `mmWidth` x `mmHeight` millimetres,
  // enlarging (or shrinking) the framebuffer for it; false with the reason when the
  // server refuses or the size does not fit the server's largest framebuffer.
  virtual bool setSize(int width, int height, int mmWidth, int mmHeight, std::string* error) = 0;
  // The desktop's scale for the monitor (2 for a client that shows two pixels a point, 1.5 for one
  // at 150 %), asked before setSize and kept for the sizes after it. X11 has none: its HiDPI mode
  // is the pixel size. On GNOME it is set once the compositor lists the monitor, where its mode
  // offers the scale.
  virtual void setScale(double) {}
  // Whether the desktop shows the monitor at that scale: nothing while it is still at it; false,
  // with why in `why`, where it left the monitor at another.
  virtual std::optional<bool> scaled(std::string* why) {
    (void)why;
    return true;
  }
  // The monitor's size as the server lists it now; nothing when it is not listed.
  virtual std::optional<Size> currentSize() = 0;
  // The largest framebuffer the server allows.
  virtual Size largestScreen() = 0;
};

}  // namespace platform
