#pragma once
// The desktop as the host sees it: its monitors, their capture, the pointer and the cursor image,
// and input posted to it. On X11 (linux/x11/) through RandR 1.5, shared-memory capture of the
// root window, XFixes and XTest, each object with a connection of its own; on a Wayland desktop
// (platform/Desktop.h) through the host's portal session and PipeWire (linux/wayland/),
// unless an X display is named outright. One object is used from one thread at a time.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PixelBuffer.h"

namespace platform {

// Whether a keyboard grab on the X server behind `display` (an Xlib Display* the caller owns,
// such as the toolkit's) takes the desktop's shortcuts: not on XWayland, whose compositor keeps
// them whatever its X clients grab; asked of the server itself.
bool keyboardGrabTakesShortcuts(void* display);

struct MonitorInfo {
  std::uint32_t id = 0;  // stable while the monitor exists
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;  // pixels in root-window coordinates
  // The size of its pictures where they are finer than its place on the desktop (a scaled
  // monitor on Wayland, whose place is in logical pixels); 0: width and height.
  int pixelWidth = 0, pixelHeight = 0;
  bool primary = false;
  int refreshHz = 0;  // of the mode its first output shows; 0 when unknown
  bool operator==(const MonitorInfo&) const = default;
};

class DesktopScreen {
 public:
  virtual ~DesktopScreen() = default;
  // Handed out by the desktop object (DesktopEnvironment::screen).

  virtual std::vector<MonitorInfo> monitors() = 0;
  virtual int rootWidth() const = 0;
  virtual int rootHeight() const = 0;
  // The rectangle (x, y, w, h) of the root window scaled to outW x outH, without the cursor.
  // Null when the rectangle lies outside the screen or the server refused.
  virtual std::shared_ptr<PixelBuffer> grab(int x, int y, int w, int h, int outW, int outH) = 0;
  virtual bool usesSharedMemory() const = 0;
  // Whether pixels in the rectangle changed since the last call (X Damage, or a new frame of the
  // Wayland monitor's stream); always true where the X server has no Damage extension. The first
  // call starts watching and may say false.
  virtual bool damaged(int x, int y, int w, int h) = 0;
  // Whether the desktop reported a change of screen size, outputs or monitors since the last call
  // (RandR, or a new layout of the Wayland grant's streams).
  // The first call starts watching and says false.
  virtual bool monitorsChanged() = 0;
  // Waits, at most `timeoutMs`, for a report of damage or of the monitors (then
  // damaged() or monitorsChanged() tell more), or for wake(). True when a report is waiting.
  virtual bool wait(int timeoutMs) = 0;
  // Ends the wait under way, or else the next one, at once. From any thread.
  virtual void wake() = 0;
};

struct CursorImage {
  int width = 0, height = 0, hotX = 0, hotY = 0;  // the bitmap's pixels
  // The bitmap's pixels to one unit of the desktop's coordinates (those of the pointer's position
  // and the monitors' frames): a scaled monitor's cursor comes finer than its place.
  double scale = 1;
  std::uint64_t serial = 0;
  // `scale` where it is one a monitor may have, else 1.
  double unitPixels() const { return scale >= 0.25 && scale <= 8 ? scale : 1.0; }
  std::vector<std::uint32_t> argb;  // premultiplied 0xAARRGGBB, row by row
};

class DesktopPointer {
 public:
  virtual ~DesktopPointer() = default;
  virtual std::optional<std::pair<int, int>> position() = 0;
  virtual std::optional<CursorImage> cursor() = 0;

  // What the server can report by itself instead of being asked again and again.
  struct Watched {
    bool motion = false;  // XInput 2 raw motion: every pointer device, XTest included; not a warp
    bool shape = false;   // XFixes cursor changes
  };
  // Starts the reports on this connection; what each call of changes() can then tell.
  virtual Watched watch() = 0;
  // Readable when a report may be waiting; it changes when the connection is made anew, so
  // look again after cursor(). -1 when not watching.
  virtual int eventFd() const = 0;
  struct Changes {
    bool moved = false, shapeChanged = false;
  };
  // The reports that arrived since the last call; never waits for the server.
  virtual Changes changes() = 0;
};

// A pointer button as the desktop interfaces name it; each backend maps it to its own numbers.
// A wheel button is one step of the wheel.
enum class PointerButton { left = 1, middle, right, wheelUp, wheelDown, wheelLeft, wheelRight, back, forward };

// A key of the desktop's keyboard in the desktop's own numbering (an X keycode; a Linux input
// code on Wayland). A usage is turned into one once, by DesktopInput::keyAt.
struct DesktopKey {
  int code = 0;
  bool operator==(const DesktopKey&) const = default;
};

// Input posted into the desktop (X11: XTest; Wayland: the portal's RemoteDesktop session).
class DesktopInput {
 public:
  virtual ~DesktopInput() = default;
  // Handed out by the desktop object (DesktopEnvironment::input): none where the display cannot
  // be opened or has no XTest, and the host is then "not trusted".

  virtual void moveTo(int x, int y) = 0;
  // A point with its fractions, where the desktop places the pointer finer than whole points (a
  // scaled Wayland monitor has more pixels than points); elsewhere the whole pixel that holds it.
  virtual void moveToPoint(double x, double y) { moveTo(int(std::floor(x)), int(std::floor(y))); }
  virtual void button(PointerButton button, bool down) = 0;
  // The key at a USB HID usage's position on the keyboard; nothing when the desktop has none there.
  virtual std::optional<DesktopKey> keyAt(int hidUsage) const = 0;
  virtual void key(DesktopKey key, bool down) = 0;
  // Types the code points (press and release each) through spare keycodes mapped for the purpose.
  virtual void type(const std::u32string& text) = 0;
  // The code points type() could not type since the last call (a Wayland desktop's layout has
  // no key for them), kept only until asked: they may belong to a password.
  virtual std::u32string untyped() { return {}; }
  // Whether the last type() could not check the desktop's layout (it could not be read): its
  // characters went as named symbols, unchecked.
  virtual bool typedUnchecked() { return false; }
  // How many input calls the desktop refused since the last call, and in `why` the reason it
  // gave for the last of them; never counted as posted.
  virtual std::size_t refused(std::string* why) {
    (void)why;
    return 0;
  }
  // How many input calls the desktop left without an answer in time since the last call (they
  // may have landed), and in `why` which call was the last of them.
  virtual std::size_t unanswered(std::string* why) {
    (void)why;
    return 0;
  }
  virtual void flush() = 0;
  // Smooth scrolling in pixels, positive down and right, where the desktop takes it; false
  // when it does not (X posts only wheel steps).
  virtual bool scroll(double dx, double dy, bool finish) {
    (void)dx, (void)dy, (void)finish;
    return false;
  }
  // Where the pointer is, in root-window coordinates; nothing when the server does not answer.
  virtual std::optional<std::pair<int, int>> pointer() = 0;
  // Whether the key is down in the server now (any device).
  virtual bool keyHeld(DesktopKey key) = 0;
};

}  // namespace platform
