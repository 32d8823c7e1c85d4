#pragma once
// A small X client for tests: makes top-level windows with a title, class, pid and
// solid colour, and tells whether the window manager asked one of them to close. `Blinker`
// keeps a corner of a window changing.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/Blinker.h"
#include "tests/support/Peers.h"

namespace vztest {

class XClient {
 public:
  XClient() : d_(XOpenDisplay(nullptr)) {}
  ~XClient() {
    if (d_) XCloseDisplay(d_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool ok() const { return d_ != nullptr; }
  Display* display() const { return d_; }
  // Where the pointer is on the root window.
  std::pair<int, int> pointer() const {
    Window root, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  // Maps a window and waits until the window manager shows it.
  Window window(const std::string& title, const std::string& appClass, unsigned long rgb, int x, int y, int w, int h,
                const std::string& type = "") {
    XSetWindowAttributes a{};
    a.background_pixel = rgb;
    a.event_mask = StructureNotifyMask | PropertyChangeMask;
    Window win = XCreateWindow(d_, DefaultRootWindow(d_), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                               CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
    XStoreName(d_, win, title.c_str());
    XChangeProperty(d_, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    long pid = getpid();
    XChangeProperty(d_, win, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    std::string cls = appClass + '\0' + appClass + '\0';
    XChangeProperty(d_, win, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(cls.data()), static_cast<int>(cls.size()));
    Atom del = atom("WM_DELETE_WINDOW");
    XSetWMProtocols(d_, win, &del, 1);
    if (!type.empty()) {
      long t = static_cast<long>(atom(type.c_str()));
      XChangeProperty(d_, win, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
    }
    XSizeHints hints{};
    hints.flags = USPosition | PPosition;
    hints.x = x;
    hints.y = y;
    XSetWMNormalHints(d_, win, &hints);
    XMapWindow(d_, win);
    XSync(d_, False);
    waitUntil([&] {
      XWindowAttributes wa;
      return XGetWindowAttributes(d_, win, &wa) && wa.map_state == IsViewable;
    });
    return win;
  }

  // A `w` x `h` window of `rgb` at the origin that holds the keyboard focus and reports key
  // presses: where injected keys land.
  Window focusedTarget(unsigned long rgb, int w, int h) {
    Window target = window("target", "Target", rgb, 0, 0, w, h);
    XSelectInput(d_, target, KeyPressMask);
    XSetInputFocus(d_, target, RevertToParent, CurrentTime);
    XSync(d_, False);
    return target;
  }

  // Whether a press of the key `keysym` ("a") arrives within the limit (reads pending events).
  bool keyPressArrives(const char* keysym, std::chrono::milliseconds limit) {
    const KeyCode code = XKeysymToKeycode(d_, XStringToKeysym(keysym));
    return waitUntil(
        [&] {
          while (XPending(d_)) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type == KeyPress && e.xkey.keycode == code) return true;
          }
          return false;
        },
        limit);
  }

  void setCardinal(Window w, const char* prop, unsigned long value) {
    long v = static_cast<long>(value);
    XChangeProperty(d_, w, atom(prop), XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&v), 1);
    XSync(d_, False);
  }

  // Whether a WM_DELETE_WINDOW request for `w` has arrived (reads pending events).
  bool askedToClose(Window w) {
    XSync(d_, False);
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == ClientMessage && e.xclient.window == w &&
          static_cast<Atom>(e.xclient.data.l[0]) == atom("WM_DELETE_WINDOW"))
        closing_.push_back(w);
    }
    for (Window c : closing_)
      if (c == w) return true;
    return false;
  }

  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

 private:
  Display* d_;
  std::vector<Window> closing_;
};

}  // namespace vztest
