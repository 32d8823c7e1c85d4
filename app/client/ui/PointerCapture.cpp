#include "app/client/ui/PointerCapture.h"

#include <QCursor>
#include <QWindow>
#include <cmath>

#include "app/client/common/PlimLog.h"
#include "kit/input/DesktopKeys.h"

namespace vzclient {

using namespace zuzoze;

PointerCapture::PointerCapture(QWidget& view, PlimSession& session, std::function<Rect()> videoRect,
                               std::function<void(double, double)> motion)
    : view_(view), session_(session), videoRect_(std::move(videoRect)), motion_(std::move(motion)) {}

bool PointerCapture::set(bool on, bool forGame, bool viewLeft) {
  if (on == on_) return false;
  on_ = on;
  forGame_ = on && forGame;
  session_.picture().setCaptureFollows(on);
  if (on) {
    lock();
    hold();
    if (view_.isVisible()) view_.grabMouse(Qt::BlankCursor);
    const auto letGo = zuzoze::DesktopKeys::chordText(zuzoze::PlimCommand::toggleMouseCapture) + " lets it go.";
    session_.setNotice(forGame ? "The host hid its pointer: the mouse goes to the game. " + letGo
                               : "The mouse is captured. " + letGo);
  } else {
    lock_.reset();
    compositorHolds_ = false;
    if (QWidget::mouseGrabber() == &view_) view_.releaseMouse();
    if (!viewLeft) session_.setNotice("The mouse is free again.");
  }
  PlimLog::line(std::string("mouse ") +
                (on ? (forGame ? "captured for a game (the host hid its pointer)" : "captured") : "released"));
  return true;
}

QPoint PointerCapture::step(QPoint global) {
  const QPoint delta = global - lastGlobal_;
  lastGlobal_ = global;
  return delta;
}

void PointerCapture::lock() {
  auto* seat = wayland::seat();
  if (!seat || !seat->offersPointerLock()) return;
  // The callbacks do nothing once this object is gone.
  std::weak_ptr<bool> alive = alive_;
  lock_ = seat->lockPointer(
      wayland::surface(&view_),
      [this, alive](double dx, double dy) {
        if (alive.lock() && on_) motion_(dx, dy);
      },
      [this, alive](bool now) {
        if (!alive.lock() || now == compositorHolds_) return;
        compositorHolds_ = now;
        PlimLog::line(std::string("mouse: the compositor ") + (now ? "holds the pointer" : "let the pointer go"));
      });
}

void PointerCapture::hold() {
  const Rect r = videoRect_();
  warp({std::round(r.midX()), std::round(r.midY())});
}

bool PointerCapture::warp(Point p) {
  QWidget* window = view_.window();
  if (wayland::running() || !window || !window->windowHandle()) return false;
  const QPoint global = view_.mapToGlobal(QPoint(int(std::lround(p.x)), int(std::lround(p.y))));
  QCursor::setPos(window->screen(), global);
  lastGlobal_ = global;
  return true;
}

}  // namespace vzclient
