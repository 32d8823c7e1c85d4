#include "app/client/ui/StowScript.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <memory>

#include "app/client/common/PlimLog.h"
#include "app/client/ui/ScreenSpace.h"
#include "app/client/ui/StowFrames.h"
#include "base/ThreadRole.h"

namespace vzclient {

using namespace zuzoze;

namespace {

double uptime() {
  static QElapsedTimer clock = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return clock.nsecsElapsed() / 1e9;
}

Rect frameOf(const StowPanel& panel) { return ScreenSpace::fromQt(panel.geometry()); }

}  // namespace

void StowScript::close() {
  VZ_MAIN_THREAD();
  auto* panel = face_.panel();
  if (face_.stowed() && panel) {
    PlimLog::line("test: a click on the small window's close button");
    auto* button = panel->view()->closeButton();
    const QPointF at(button->width() / 2.0, button->height() / 2.0);
    QMouseEvent down(QEvent::MouseButtonPress, at, button->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
    QMouseEvent up(QEvent::MouseButtonRelease, at, button->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, {});
    QApplication::sendEvent(button, &down);
    QApplication::sendEvent(button, &up);
    return;
  }
  PlimLog::line("test: closing the window");
  if (auto* window = face_.window()) window->close();
}

void StowScript::resume() {
  VZ_MAIN_THREAD();
  auto* panel = face_.panel();
  if (!face_.stowed() || !panel) return;
  PlimLog::line("test: a click on the small window");
  auto* view = panel->view();
  const Rect f = frameOf(*panel);
  view->press({f.midX(), f.midY()});
  view->release({f.midX(), f.midY()}, uptime());
}

void StowScript::drag(double dx, double dy, double seconds) {
  VZ_MAIN_THREAD();
  auto* panel = face_.panel();
  if (!face_.stowed() || !panel) return;
  using F = StowFrames;
  PlimLog::line("test: dragging the small window by " + F::number(dx) + "," + F::number(dy) + " in " +
                F::number(seconds) + " s");
  const int steps = std::max(2, int(seconds * 60));
  const int stepMs = int(seconds * 1000) / steps;
  const Rect f = frameOf(*panel);
  const Point c{f.midX(), f.midY()};
  QPointer<StowView> view = panel->view();
  view->press(c);
  auto step = std::make_shared<int>(0);
  auto* timer = new QTimer(this);
  timer->setInterval(stepMs);
  connect(timer, &QTimer::timeout, this, [=, this] {
    if (!view) return timer->deleteLater();
    ++*step;
    const Point at = c + Vector{dx, dy} * (double(*step) / steps);
    // The first move past the slop reports began at the press point.
    view->drag(at, uptime());
    if (*step < steps) return;
    timer->stop();
    timer->deleteLater();
    view->release(c + Vector{dx, dy}, uptime());
    QTimer::singleShot(600, this, [this] {
      auto* panel = face_.panel();
      if (!panel) return;
      PlimLog::line("test: the small window is at " + StowFrames::placeText(frameOf(*panel)));
    });
  });
  timer->start();
}

void StowScript::snapshot(const std::string& path) {
  VZ_MAIN_THREAD();
  auto* panel = face_.panel();
  if (!face_.stowed() || !panel) return;
  QImage image = panel->view()->grab().toImage();
  if (image.isNull()) return;
  const bool ok = image.save(QString::fromStdString(path), "PNG");
  const QImage& shown = face_.state().picture;
  const std::string picture = shown.isNull() ? "no picture yet"
                                             : std::to_string(shown.width()) + "x" +
                                                   std::to_string(shown.height()) + " picture";
  PlimLog::line("stow: snapshot of the small window (" + picture + ") " +
                (ok ? "written to " + path : std::string("could not be written")));
}

}  // namespace vzclient
