#pragma once
// Other X clients a test needs beside its own windows: one holding the keyboard grab, one
// docked at the bottom as a desktop panel (Xlib stays out of the tests' headers: its macros
// clash with Qt's names).
#include <string>

namespace vztest {

class ForeignKeyboardGrab {
 public:
  explicit ForeignKeyboardGrab(const std::string& display);
  ~ForeignKeyboardGrab();
  ForeignKeyboardGrab(const ForeignKeyboardGrab&) = delete;
  ForeignKeyboardGrab& operator=(const ForeignKeyboardGrab&) = delete;
  bool held() const { return held_; }

 private:
  void* display_ = nullptr;
  bool held_ = false;
};

// A dock window along the bottom of the screen that reserves `height` pixels (a strut), so the
// window manager shrinks the work area; gone, with its strut, with the object.
class BottomPanel {
 public:
  BottomPanel(int screenWidth, int screenHeight, int height);
  ~BottomPanel();
  BottomPanel(const BottomPanel&) = delete;
  BottomPanel& operator=(const BottomPanel&) = delete;

 private:
  void* display_ = nullptr;
};

}  // namespace vztest
