// Desktop windows through EWMH, pictures through XComposite.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/linux/Handles.h"
#include "platform/DesktopWindows.h"
#include "platform/linux/x11/X11Desktop.h"
#include "platform/linux/x11/XDisplay.h"
#include "platform/linux/x11/XErrorTrap.h"

namespace platform {
namespace {

std::shared_ptr<PixelBuffer> makePicture(int width, int height) {
  auto pool = PixelBufferPool::make(width, height, PixelFormat::bgra8, 0);
  return pool ? pool->take() : nullptr;
}

class X11DesktopWindows final : public DesktopWindows {
 public:
  explicit X11DesktopWindows(platform::UniqueXDisplay d) : owned_(std::move(d)), d_(owned_.get()), root_(DefaultRootWindow(d_)) {
    const char* names[] = {"_NET_CLIENT_LIST_STACKING", "_NET_ACTIVE_WINDOW", "_NET_WM_NAME", "UTF8_STRING",
                           "_NET_WM_PID", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
                           "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR",
                           "_NET_FRAME_EXTENTS", "_NET_WM_WINDOW_OPACITY", "_NET_CLOSE_WINDOW",
                           "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_ACTION_CLOSE", "_NET_WM_ACTION_MINIMIZE",
                           "WM_PROTOCOLS", "WM_DELETE_WINDOW", "_NET_CLIENT_LIST"};
    static_assert(sizeof names / sizeof *names == kAtoms);
    XInternAtoms(d_, const_cast<char**>(names), kAtoms, False, atoms_);
    int ev = 0, err = 0;
    composite_ = XCompositeQueryExtension(d_, &ev, &err);
  }

  std::vector<DesktopWindow> onScreen() override {
    std::lock_guard g(lock_);
    x11::ErrorTrap trap(d_);  // windows may go away while they are read
    std::vector<DesktopWindow> out;
    auto stacking = longs(root_, atom(kClientListStacking), XA_WINDOW);
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d_, static_cast<Window>(*it), &a) || a.map_state != IsViewable) continue;
      if (auto w = describe(static_cast<Window>(*it), a)) out.push_back(*w);
    }
    return out;
  }

  std::optional<DesktopWindow> window(std::uint64_t id) override {
    std::lock_guard g(lock_);
    x11::ErrorTrap trap(d_);
    if (!managed(id)) return std::nullopt;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d_, static_cast<Window>(id), &a)) return std::nullopt;
    return describe(static_cast<Window>(id), a);
  }

  std::optional<std::uint64_t> active() override {
    std::lock_guard g(lock_);
    auto v = longs(root_, atom(kActiveWindow), XA_WINDOW);
    if (v.empty() || v[0] == 0) return std::nullopt;
    return static_cast<std::uint64_t>(v[0]);
  }

  void activate(std::uint64_t id) override {
    std::lock_guard g(lock_);
    x11::ErrorTrap trap(d_);
    // Source 2: a pager acting for the user, which window managers obey without focus-stealing checks.
    sendToRoot(static_cast<Window>(id), atom(kActiveWindow), {2, CurrentTime, 0});
    XFlush(d_);
  }

  Result close(std::uint64_t id) override {
    std::lock_guard g(lock_);
    x11::ErrorTrap trap(d_);
    if (!managed(id) || !allows(static_cast<Window>(id), atom(kActionClose))) return Result::notOffered;
    sendToRoot(static_cast<Window>(id), atom(kCloseWindow), {CurrentTime, 2, 0});
    return trap.error() ? Result::failed : Result::done;
  }

  Result minimize(std::uint64_t id) override {
    std::lock_guard g(lock_);
    x11::ErrorTrap trap(d_);
    if (!managed(id) || !allows(static_cast<Window>(id), atom(kActionMinimize))) return Result::notOffered;
    Status ok = XIconifyWindow(d_, static_cast<Window>(id), DefaultScreen(d_));
    return ok && !trap.error() ? Result::done : Result::failed;
  }

  void keepAspect(std::uint64_t id, int width, int height) override {
    if (width < 1 || height < 1) return;
    std::lock_guard g(lock_);
    x11::ErrorTrap trap(d_);
    UniqueXReply<XSizeHints> hints{XAllocSizeHints()};
    if (!hints) return;
    long supplied = 0;
    if (!XGetWMNormalHints(d_, static_cast<Window>(id), hints.get(), &supplied)) hints->flags = 0;
    hints->flags |= PAspect;
    hints->min_aspect.x = hints->max_aspect.x = width;
    hints->min_aspect.y = hints->max_aspect.y = height;
    XSetWMNormalHints(d_, static_cast<Window>(id), hints.get());
    XSync(d_, False);
  }

  std::shared_ptr<PixelBuffer> capture(std::uint64_t id) override {
    std::lock_guard g(lock_);
    x11::ErrorTrap trap(d_);
    Window w = static_cast<Window>(id);
    XWindowAttributes a;
    if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable || a.width < 1 || a.height < 1) return nullptr;
    XImage* image = nullptr;
    if (composite_) {
      // While redirected the server keeps the whole window in a pixmap of its own, covered parts too.
      XCompositeRedirectWindow(d_, w, CompositeRedirectAutomatic);
      Pixmap pm = XCompositeNameWindowPixmap(d_, w);
      XSync(d_, False);
      if (!trap.error()) image = XGetImage(d_, pm, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
      XFreePixmap(d_, pm);
      XCompositeUnredirectWindow(d_, w, CompositeRedirectAutomatic);
    }
    if (!image) image = XGetImage(d_, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!image) return nullptr;
    std::shared_ptr<PixelBuffer> out;
    if (image->bits_per_pixel == 32 && (a.depth == 24 || a.depth == 32)) {
      out = makePicture(image->width, image->height);
      for (int y = 0; out && y < image->height; ++y) {
        auto* dst = out->row(y);
        std::memcpy(dst, image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line,
                    static_cast<size_t>(image->width) * 4);
        for (int x = 0; x < image->width; ++x) dst[x * 4 + 3] = 255;
      }
    } else {
      out = makePicture(image->width, image->height);
      for (int y = 0; out && y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
          unsigned long p = XGetPixel(image, x, y);
          auto* px = out->row(y) + x * 4;
          px[0] = static_cast<std::uint8_t>(p & image->blue_mask ? (p & image->blue_mask) * 255 / image->blue_mask : 0);
          px[1] = static_cast<std::uint8_t>(p & image->green_mask ? (p & image->green_mask) * 255 / image->green_mask : 0);
          px[2] = static_cast<std::uint8_t>(p & image->red_mask ? (p & image->red_mask) * 255 / image->red_mask : 0);
          px[3] = 255;
        }
    }
    XDestroyImage(image);
    return out;
  }

 private:
  enum {
    kClientListStacking, kActiveWindow, kWmName, kUtf8, kWmPid, kWindowType, kTypeNormal, kTypeDialog, kState,
    kStateSkipTaskbar, kFrameExtents, kOpacity, kCloseWindow, kAllowedActions, kActionClose, kActionMinimize,
    kProtocols, kDeleteWindow, kClientList, kAtoms
  };
  Atom atom(int i) const { return atoms_[i]; }

  // A 32-bit-format property as longs (Xlib's representation), empty when absent.
  std::vector<unsigned long> longs(Window w, Atom prop, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    const bool read = XGetWindowProperty(d_, w, prop, 0, 4096, False, type, &actual, &format, &n, &after, &data) == Success;
    UniqueXReply<unsigned char> held{data};
    if (read && data && format == 32)
      out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
    return out;
  }
  std::optional<std::string> text(Window w, Atom prop, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> out;
    const bool read = XGetWindowProperty(d_, w, prop, 0, 65536, False, type, &actual, &format, &n, &after, &data) == Success;
    UniqueXReply<unsigned char> held{data};
    if (read && data && format == 8) out = std::string(reinterpret_cast<char*>(data), n);
    return out;
  }

  bool managed(std::uint64_t id) {
    auto list = longs(root_, atom(kClientList), XA_WINDOW);
    return std::find(list.begin(), list.end(), static_cast<unsigned long>(id)) != list.end();
  }

  // True unless the window lists its allowed actions and this one is not among them.
  bool allows(Window w, Atom action) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool listed = XGetWindowProperty(d_, w, atom(kAllowedActions), 0, 1024, False, XA_ATOM, &actual, &format, &n,
                                     &after, &data) == Success && actual == XA_ATOM;
    UniqueXReply<unsigned char> held{data};
    bool found = false;
    if (listed && data)
      for (unsigned long i = 0; i < n; ++i) found |= reinterpret_cast<unsigned long*>(data)[i] == action;
    return !listed || found;
  }

  void sendToRoot(Window w, Atom type, std::initializer_list<long> values) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    int i = 0;
    for (long v : values) e.xclient.data.l[i++] = v;
    XSendEvent(d_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }

  std::optional<Desktops> desktops() override {
    std::lock_guard g(lock_);
    auto count = longs(root_, XInternAtom(d_, "_NET_NUMBER_OF_DESKTOPS", False), XA_CARDINAL);
    auto current = longs(root_, XInternAtom(d_, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL);
    if (count.empty() || current.empty() || count[0] == 0) return std::nullopt;
    return Desktops{static_cast<int>(current[0]), static_cast<int>(count[0])};
  }

  void showDesktop(int index) override {
    std::lock_guard g(lock_);
    x11::ErrorTrap trap(d_);
    sendToRoot(root_, XInternAtom(d_, "_NET_CURRENT_DESKTOP", False), {index, CurrentTime});
    XFlush(d_);
  }

  void showOnAllDesktops(std::uint64_t id) override {
    std::lock_guard g(lock_);
    x11::ErrorTrap trap(d_);
    // Only a window of this program's on this server: where the toolkit's windows are not the X
    // server's (a Wayland window), the id names no window here, or another program's.
    if (id == 0 || id > 0x1FFFFFFF) return;  // an X resource id has 29 bits
    const auto w = static_cast<Window>(id);
    XWindowAttributes a;
    if (!XGetWindowAttributes(d_, w, &a)) return;
    const auto pid = longs(w, atom(kWmPid), XA_CARDINAL);
    if (pid.empty() || static_cast<pid_t>(pid[0]) != getpid()) return;
    // Desktop 0xFFFFFFFF is every desktop; 1 in the fourth place: a normal application asks.
    sendToRoot(w, XInternAtom(d_, "_NET_WM_DESKTOP", False), {0xFFFFFFFFL, 0, 0, 1});
    sendToRoot(w, atom(kState), {1 /* add */, static_cast<long>(XInternAtom(d_, "_NET_WM_STATE_STICKY", False)), 0, 1});
    XFlush(d_);
  }

  std::string managerName() override {
    std::lock_guard g(lock_);
    x11::ErrorTrap trap(d_);
    auto check = longs(root_, XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW);
    if (check.empty() || check[0] == 0) return {};
    return text(static_cast<Window>(check[0]), atom(kWmName), atom(kUtf8)).value_or("");
  }

  std::optional<DesktopWindow> describe(Window w, const XWindowAttributes& a) {
    DesktopWindow out;
    out.id = w;
    auto pid = longs(w, atom(kWmPid), XA_CARDINAL);
    out.pid = pid.empty() ? 0 : static_cast<std::int32_t>(pid[0]);
    if (auto t = text(w, atom(kWmName), atom(kUtf8))) out.title = *t;
    else if (auto t2 = text(w, XA_WM_NAME, XA_STRING)) out.title = *t2;
    XClassHint hint{};
    if (XGetClassHint(d_, w, &hint)) {
      UniqueXReply<char> name{hint.res_name}, cls{hint.res_class};
      if (cls) out.app = cls.get();
    }
    if (out.app.empty() && out.pid > 0) {
      std::ifstream comm("/proc/" + std::to_string(out.pid) + "/comm");
      std::getline(comm, out.app);
    }
    int rx = 0, ry = 0;
    Window child;
    if (!XTranslateCoordinates(d_, w, root_, 0, 0, &rx, &ry, &child)) return std::nullopt;
    auto ext = longs(w, atom(kFrameExtents), XA_CARDINAL);
    long left = 0, right = 0, top = 0, bottom = 0;
    if (ext.size() == 4) {
      left = static_cast<long>(ext[0]);
      right = static_cast<long>(ext[1]);
      top = static_cast<long>(ext[2]);
      bottom = static_cast<long>(ext[3]);
    }
    out.x = rx - left;
    out.y = ry - top;
    out.width = a.width + left + right;
    out.height = a.height + top + bottom;
    auto types = longs(w, atom(kWindowType), XA_ATOM);
    bool ordinary = types.empty() || types[0] == atom(kTypeNormal) || types[0] == atom(kTypeDialog);
    auto state = longs(w, atom(kState), XA_ATOM);
    bool skip = std::find(state.begin(), state.end(), atom(kStateSkipTaskbar)) != state.end();
    out.layer = !ordinary ? 2 : skip ? 1 : 0;
    auto opacity = longs(w, atom(kOpacity), XA_CARDINAL);
    if (!opacity.empty()) out.alpha = static_cast<double>(opacity[0] & 0xffffffffUL) / 0xffffffffUL;
    return out;
  }

  std::mutex lock_;
  platform::UniqueXDisplay owned_;
  Display* d_;
  Window root_;
  Atom atoms_[kAtoms] = {};
  bool composite_ = false;
};

}  // namespace

std::unique_ptr<DesktopWindows> x11::openWindows(const std::string& display) {
  platform::UniqueXDisplay d{x11::openDisplay(display)};
  if (!d) return nullptr;
  return std::make_unique<X11DesktopWindows>(std::move(d));
}

}  // namespace platform
