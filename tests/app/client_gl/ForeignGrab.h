#pragma once
// Another X client holding the keyboard grab for as long as it lives (Xlib stays out of
// the tests' headers: its macros clash with Qt's names).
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

}  // namespace vztest
