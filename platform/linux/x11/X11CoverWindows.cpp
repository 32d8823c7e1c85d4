// Covers as override-redirect InputOutput windows with a black background: the server paints
// them itself, they take no input (an empty input shape), and they go up again whenever
// another top-level window is mapped or restacked above them.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <vector>

#include "platform/linux/Handles.h"
#include "platform/CoverWindows.h"
#include "platform/linux/x11/XErrorTrap.h"

namespace platform {
namespace {

class X11CoverWindows final : public CoverWindows {
 public:
  explicit X11CoverWindows(platform::UniqueXDisplay d) : owned_(std::move(d)), d_(owned_.get()), root_(DefaultRootWindow(d_)) {
    int error = 0;
    randr_ = XRRQueryExtension(d_, &randrEvent_, &error);
    if (randr_) XRRSelectInput(d_, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    // Map and restack news of the other top-level windows, so the covers stay on top.
    XSelectInput(d_, root_, SubstructureNotifyMask);
    XFlush(d_);
  }
  ~X11CoverWindows() override {
    for (Window w : windows_) XDestroyWindow(d_, w);
  }

  std::uint32_t create(int x, int y, int width, int height) override {
    if (width <= 0 || height <= 0) return 0;
    x11::ErrorTrap trap(d_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(d_, DefaultScreen(d_));
    a.border_pixel = 0;
    a.save_under = False;
    Window w = XCreateWindow(d_, root_, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                             CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWSaveUnder, &a);
    if (trap.error() || !w) return 0;
    // Clicks go through to the desktop below, as they would with no cover.
    int event = 0, err = 0;
    if (XShapeQueryExtension(d_, &event, &err)) XShapeCombineRectangles(d_, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, 0);
    XStoreName(d_, w, "privacy screen");
    windows_.push_back(w);
    XFlush(d_);
    return static_cast<std::uint32_t>(w);
  }

  void move(std::uint32_t id, int x, int y, int width, int height) override {
    if (!owned(id) || width <= 0 || height <= 0) return;
    x11::ErrorTrap trap(d_);
    XMoveResizeWindow(d_, id, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XRaiseWindow(d_, id);
  }

  void show(std::uint32_t id) override {
    if (!owned(id)) return;
    x11::ErrorTrap trap(d_);
    XMapRaised(d_, id);
    shown_.push_back(static_cast<Window>(id));
  }

  void close(std::uint32_t id) override {
    if (!owned(id)) return;
    x11::ErrorTrap trap(d_);
    XDestroyWindow(d_, id);
    std::erase(windows_, static_cast<Window>(id));
    std::erase(shown_, static_cast<Window>(id));
  }

  int fd() const override { return ConnectionNumber(d_); }

  bool pump() override {
    bool changed = false, raise = false;
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      if (randr_ && (e.type == randrEvent_ + RRScreenChangeNotify || e.type == randrEvent_ + RRNotify)) {
        XRRUpdateConfiguration(&e);
        changed = true;
      } else if (e.type == MapNotify || e.type == ConfigureNotify) {
        const Window w = e.type == MapNotify ? e.xmap.window : e.xconfigure.window;
        if (std::find(windows_.begin(), windows_.end(), w) == windows_.end()) raise = true;
      }
    }
    if (raise && !shown_.empty()) {
      x11::ErrorTrap trap(d_);
      for (Window w : shown_) XRaiseWindow(d_, w);
      // Raising makes ConfigureNotify events of our own windows only: no loop.
    }
    return changed;
  }

 private:
  bool owned(std::uint32_t id) const {
    return std::find(windows_.begin(), windows_.end(), static_cast<Window>(id)) != windows_.end();
  }
  platform::UniqueXDisplay owned_;
  Display* d_;
  Window root_;
  bool randr_ = false;
  int randrEvent_ = 0;
  std::vector<Window> windows_, shown_;
};

}  // namespace

std::unique_ptr<CoverWindows> CoverWindows::open(const std::string& display) {
  platform::UniqueXDisplay d{XOpenDisplay(display.empty() ? nullptr : display.c_str())};
  if (!d) return nullptr;
  return std::make_unique<X11CoverWindows>(std::move(d));
}

}  // namespace platform
