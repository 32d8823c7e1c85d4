#pragma once
// Collects X protocol errors of the calling thread for a stretch of code instead of
// letting Xlib's default handler end the process. Xlib's handler is process-wide, so
// the trap records into a thread-local slot and restores the previous handler.
#include <X11/Xlib.h>

namespace platform::x11 {

class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : display_(display) {
    XSync(display_, False);
    previous_ = XSetErrorHandler(&ErrorTrap::handle);
    outer_ = current();
    current() = 0;
  }
  ~ErrorTrap() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
    current() = outer_;
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // The first error code since the trap was set (after a round trip), or 0.
  int error() {
    XSync(display_, False);
    return current();
  }

 private:
  static int& current() {
    thread_local int code = 0;
    return code;
  }
  static int handle(Display*, XErrorEvent* e) {
    if (current() == 0) current() = e->error_code;
    return 0;
  }
  Display* display_;
  XErrorHandler previous_ = nullptr;
  int outer_ = 0;
};

}  // namespace platform::x11
