#include <X11/Xlib.h>

#include <memory>

#include "platform/WindowHints.h"

namespace platform {

namespace {

void sendToRoot(Display* display, Window window, Atom type, long a0, long a1, long a2) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  event.xclient.data.l[0] = a0;
  event.xclient.data.l[1] = a1;
  event.xclient.data.l[2] = a2;
  event.xclient.data.l[3] = 1;  // a normal application
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

void showOnAllDesktops(unsigned long window) {
  std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr), &XCloseDisplay);
  if (!display || window == 0) return;
  Display* d = display.get();
  const Atom desktop = XInternAtom(d, "_NET_WM_DESKTOP", False);
  const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  const Atom sticky = XInternAtom(d, "_NET_WM_STATE_STICKY", False);
  sendToRoot(d, window, desktop, 0xFFFFFFFFL, 0, 0);
  sendToRoot(d, window, state, 1 /* add */, static_cast<long>(sticky), 0);
  XFlush(d);
}

}  // namespace platform
