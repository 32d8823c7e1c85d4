#pragma once
// System shortcuts for the host: while the session window is active and the
// user wants them, the view's window holds the keyboard grab, so keys that the
// window manager and the desktop would take (Alt+Tab, Super, Ctrl+Alt+arrows)
// reach the view and go to the host like any other key. The grab is dropped as
// soon as the window stops being active, so the user is never locked out.
//
// Threads: main thread.
#include <QPointer>
#include <QWidget>

namespace vzclient {

class SystemKeys {
 public:
  explicit SystemKeys(QWidget* owner) : owner_(owner) {}
  ~SystemKeys() { setActive(false); }

  // This program talks to an X server, whose keyboard grab it can ask for.
  static bool trusted();

  // System keys switched on for the view's state and possible here.
  bool wanted = false;
  bool active() const { return active_; }
  // Stays inactive, with a log line, when the X server refuses the grab.
  void setActive(bool on);

 private:
  QPointer<QWidget> owner_;
  bool active_ = false;
};

}  // namespace vzclient
