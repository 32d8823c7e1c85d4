#pragma once
// Moving content for tests of a capture that delivers only change.
#include "tests/support/Xlib.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace vztest {

// Moving content: a `size` px square at (x, y) of `window` painted in two colours in turn,
// about 30 times a second, on a connection of its own. The host captures only change, so a
// still screen sends one picture; tests that count pictures keep a corner of it moving.
class Blinker {
 public:
  Blinker(Window window, int x, int y, int size = 16) {
    thread_ = std::thread([this, window, x, y, size] {
      Display* d = XOpenDisplay(nullptr);
      if (!d) return;
      GC gc = XCreateGC(d, window, 0, nullptr);
      for (unsigned long n = 0; !stop_; ++n) {
        XSetForeground(d, gc, n % 2 ? 0xffffff : 0x000000);
        XFillRectangle(d, window, gc, x, y, static_cast<unsigned>(size), static_cast<unsigned>(size));
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
      XFreeGC(d, gc);
      XCloseDisplay(d);
    });
  }
  ~Blinker() {
    stop_ = true;
    thread_.join();
  }
  Blinker(const Blinker&) = delete;
  Blinker& operator=(const Blinker&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vztest
