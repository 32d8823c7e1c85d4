#include "tests/app/client_gl/ForeignGrab.h"

#include "tests/support/Xlib.h"

namespace vztest {

ForeignKeyboardGrab::ForeignKeyboardGrab(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  display_ = d;
  if (!d) return;
  held_ = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
  XSync(d, False);
}

ForeignKeyboardGrab::~ForeignKeyboardGrab() {
  auto* d = static_cast<Display*>(display_);
  if (!d) return;
  XUngrabKeyboard(d, CurrentTime);
  XCloseDisplay(d);
}

BottomPanel::BottomPanel(int screenWidth, int screenHeight, int height) {
  Display* d = XOpenDisplay(nullptr);
  display_ = d;
  if (!d) return;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, screenHeight - height, unsigned(screenWidth),
                                 unsigned(height), 0, 0, 0x202020);
  long dock = long(XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False));
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&dock), 1);
  long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, screenWidth - 1};
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(strut), 12);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(strut), 4);
  XMapWindow(d, w);
  XSync(d, False);
}

BottomPanel::~BottomPanel() {
  if (auto* d = static_cast<Display*>(display_)) XCloseDisplay(d);
}

}  // namespace vztest
