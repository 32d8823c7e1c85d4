// A RandR 1.5 monitor in room added to the right of the framebuffer.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>

#include "platform/linux/Handles.h"
#include "platform/VirtualMonitor.h"
#include "platform/linux/x11/X11Desktop.h"
#include "platform/linux/x11/XDisplay.h"
#include "platform/linux/x11/XErrorTrap.h"

namespace platform {
namespace {

std::string errorText(Display* d, int code) {
  char buf[256] = {};
  XGetErrorText(d, code, buf, sizeof buf);
  return buf;
}

class X11VirtualMonitor final : public VirtualMonitor {
 public:
  X11VirtualMonitor(platform::UniqueXDisplay d, Atom name)
      : owned_(std::move(d)), d_(owned_.get()), root_(DefaultRootWindow(d_)), name_(name) {}
  ~X11VirtualMonitor() override {
    if (created_) {
      x11::ErrorTrap trap(d_);
      XRRDeleteMonitor(d_, root_, name_);
      auto base = extent();
      if (base.width > 0 && base.height > 0 && !(base == screenSize())) resizeScreen(base);
    }
  }

  std::uint32_t id() const override { return static_cast<std::uint32_t>(name_); }

  bool setSize(int width, int height, int mmWidth, int mmHeight, std::string* error) override {
    if (width < 1 || height < 1) {
      if (error) *error = "a display needs at least one pixel";
      return false;
    }
    auto base = extent();
    auto most = largestScreen();
    Size want{base.width + width, std::max(base.height, height)};
    if (want.width > most.width || want.height > most.height) {
      if (error)
        *error = "the X screen can be at most " + std::to_string(most.width) + "x" + std::to_string(most.height) +
                 " pixels; " + std::to_string(want.width) + "x" + std::to_string(want.height) + " would be needed";
      return false;
    }
    x11::ErrorTrap trap(d_);
    // The server refuses a framebuffer smaller than a monitor on it: grow first, shrink last.
    Size now = screenSize();
    bool grows = want.width >= now.width && want.height >= now.height;
    if (grows) resizeScreen(want);
    // The server refuses to set a monitor whose name is taken: replace it.
    if (currentSize()) XRRDeleteMonitor(d_, root_, name_);
    XRRMonitorInfo* m = XRRAllocateMonitor(d_, 0);
    m->name = name_;
    m->primary = False;
    m->automatic = False;
    m->x = base.width;
    m->y = 0;
    m->width = width;
    m->height = height;
    m->mwidth = mmWidth;
    m->mheight = mmHeight;
    XRRSetMonitor(d_, root_, m);
    XRRFreeMonitors(m);
    if (!grows) resizeScreen(want);
    if (int code = trap.error()) {
      if (error) *error = "the X server refused: " + errorText(d_, code);
      return false;
    }
    created_ = true;
    return true;
  }

  std::optional<Size> currentSize() override {
    int n = 0;
    XRRMonitorInfo* ms = XRRGetMonitors(d_, root_, True, &n);
    std::optional<Size> out;
    for (int i = 0; i < n; ++i)
      if (ms[i].name == name_) out = Size{ms[i].width, ms[i].height};
    if (ms) XRRFreeMonitors(ms);
    return out;
  }

  Size largestScreen() override {
    int minW = 0, minH = 0, maxW = 0, maxH = 0;
    if (!XRRGetScreenSizeRange(d_, root_, &minW, &minH, &maxW, &maxH))
      return {DisplayWidth(d_, DefaultScreen(d_)), DisplayHeight(d_, DefaultScreen(d_))};
    return {maxW, maxH};
  }

 private:
  // The framebuffer's size now (Xlib's cached screen size goes stale when it changes).
  Size screenSize() {
    Window r;
    int x, y;
    unsigned w = 0, h = 0, border, depth;
    XGetGeometry(d_, root_, &r, &x, &y, &w, &h, &border, &depth);
    return {static_cast<int>(w), static_cast<int>(h)};
  }

  // The room everything but this monitor needs: active CRTCs and the other monitors.
  Size extent() {
    Size s;
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(d_, root_)) {
      for (int i = 0; i < res->ncrtc; ++i) {
        XRRCrtcInfo* c = XRRGetCrtcInfo(d_, res, res->crtcs[i]);
        if (!c) continue;
        if (c->mode != None) {
          s.width = std::max(s.width, c->x + static_cast<int>(c->width));
          s.height = std::max(s.height, c->y + static_cast<int>(c->height));
        }
        XRRFreeCrtcInfo(c);
      }
      XRRFreeScreenResources(res);
    }
    int n = 0;
    XRRMonitorInfo* ms = XRRGetMonitors(d_, root_, True, &n);
    for (int i = 0; i < n; ++i) {
      if (ms[i].name == name_) continue;
      s.width = std::max(s.width, ms[i].x + ms[i].width);
      s.height = std::max(s.height, ms[i].y + ms[i].height);
    }
    if (ms) XRRFreeMonitors(ms);
    return s;
  }

  // Sets the framebuffer size, keeping the screen's millimetres per pixel.
  void resizeScreen(Size s) {
    int scr = DefaultScreen(d_);
    double mmx = static_cast<double>(DisplayWidthMM(d_, scr)) / DisplayWidth(d_, scr);
    double mmy = static_cast<double>(DisplayHeightMM(d_, scr)) / DisplayHeight(d_, scr);
    XRRSetScreenSize(d_, root_, s.width, s.height, std::max(1, static_cast<int>(std::lround(s.width * mmx))),
                     std::max(1, static_cast<int>(std::lround(s.height * mmy))));
  }

  platform::UniqueXDisplay owned_;
  Display* d_;
  Window root_;
  Atom name_;
  bool created_ = false;
};

}  // namespace

std::unique_ptr<VirtualMonitor> x11::makeMonitor(const std::string& display, const std::string& name,
                                                std::string* error) {
  platform::UniqueXDisplay owned{x11::openDisplay(display)};
  Display* d = owned.get();
  if (!d) {
    if (error) *error = "cannot open the X display";
    return nullptr;
  }
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(d, &ev, &err) || !XRRQueryVersion(d, &major, &minor) || major < 1 ||
      (major == 1 && minor < 5)) {
    if (error) *error = "the X server has no RandR 1.5 monitors";
    return nullptr;
  }
  const Atom atom = XInternAtom(d, name.c_str(), False);
  return std::make_unique<X11VirtualMonitor>(std::move(owned), atom);
}

}  // namespace platform
