#include "tests/app/client_gl/ForeignGrab.h"

#include <X11/Xlib.h>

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

}  // namespace vztest
