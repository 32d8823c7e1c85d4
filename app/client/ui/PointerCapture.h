#pragma once
// The mouse captured for the host by a session view: the pointer grabbed and hidden, held at the
// picture's centre (put back there on X11; on Wayland, where no program moves the pointer, the
// compositor's lock holds it and sends its motion), and its motion handed on as relative motion.
// It also keeps the pointer's last place on the screen, whose steps are the motion.
//
// Threads: main thread only. Ownership: the view's; it works on the view's widget.
#include <QPoint>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/client/session/PlimSession.h"
#include "app/client/ui/WaylandWindows.h"
#include "kit/input/Geometry.h"

namespace vzclient {

class PointerCapture {
 public:
  // `motion` takes the compositor's relative motion while captured.
  PointerCapture(QWidget& view, PlimSession& session, std::function<zuzoze::Rect()> videoRect,
                 std::function<void(double dx, double dy)> motion);

  bool on() const { return on_; }
  bool forGame() const { return on_ && forGame_; }
  // The compositor holds the pointer and sends its motion itself.
  bool locked() const { return lock_ != nullptr; }
  // Captures or lets go, with the notice that says so; false when it was so already.
  bool set(bool on, bool forGame, bool viewLeft);
  // The pointer's step on the screen since its last place, which becomes `global`.
  QPoint step(QPoint global);
  // Puts the pointer back at the picture's centre (X11 only).
  void hold();
  // Puts the pointer at a point of the view (X11 only); false where no program may.
  bool warp(zuzoze::Point p);

 private:
  void lock();

  QWidget& view_;
  PlimSession& session_;
  std::function<zuzoze::Rect()> videoRect_;
  std::function<void(double, double)> motion_;
  bool on_ = false;
  bool forGame_ = false;
  QPoint lastGlobal_;
  std::unique_ptr<platform::WaylandSeat::Request> lock_;
  bool compositorHolds_ = false;  // the compositor's last answer to the lock
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vzclient
