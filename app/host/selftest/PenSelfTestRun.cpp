// The pen self-test against the real system: the host's own injector, Qt's screens, a Qt probe
// window whose mouse and tablet events are recorded, the RandR virtual display and XTest.
#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QScreen>
#include <QStyleHints>
#include <QTabletEvent>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cmath>

#include "app/host/capture/DisplayCatalog.h"
#include "app/host/selftest/PenSelfTest.h"
#include "app/host/capture/VirtualDisplay.h"
#include "platform/DesktopEnvironment.h"

namespace vzhost {

using zuzoze::Point;
using zuzoze::Rect;
using Got = PenSelfTest::Got;

namespace {

// Records the mouse and tablet events the application receives (the probe window's, and the
// tablet's proximity, which Qt hands to the application), and lets them through.
class Recorder final : public QObject {
 public:
  std::vector<Got> got;

  bool eventFilter(QObject* watched, QEvent* e) override {
    switch (e->type()) {
      case QEvent::TabletEnterProximity:
      case QEvent::TabletLeaveProximity: {
        if (watched != qApp) break;
        auto* t = static_cast<QTabletEvent*>(e);
        Got g;
        g.type = PenSelfTest::tabletProximity;
        g.entering = e->type() == QEvent::TabletEnterProximity;
        g.pointing = t->pointerType() == QPointingDevice::PointerType::Eraser ? PenSelfTest::eraser
                     : t->pointerType() == QPointingDevice::PointerType::Pen  ? PenSelfTest::pen
                                                                               : int(t->pointerType());
        g.device = t->pointingDevice() ? t->pointingDevice()->name().toStdString() : std::string();
        got.push_back(g);
        break;
      }
      case QEvent::TabletPress:
      case QEvent::TabletRelease:
      case QEvent::TabletMove:
        if (watched->isWidgetType()) tablet(static_cast<QTabletEvent*>(e));
        break;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseMove:
        if (watched->isWidgetType()) mouse(static_cast<QMouseEvent*>(e));
        break;
      default:
        break;
    }
    return false;
  }

 private:
  struct Press {
    Qt::MouseButton button = Qt::NoButton;
    QPointF at;
    std::chrono::steady_clock::time_point when;
    int count = 0;
  };

  // Any other button (an X driver may make the barrel button the middle one) keeps a type of
  // its own, so a step that wants the right button says what came instead.
  static int buttonType(Qt::MouseButton b, bool down) {
    if (b == Qt::LeftButton) return down ? PenSelfTest::leftDown : PenSelfTest::leftUp;
    if (b == Qt::RightButton) return down ? PenSelfTest::rightDown : PenSelfTest::rightUp;
    return down ? PenSelfTest::otherDown : PenSelfTest::otherUp;
  }
  static int moveType(Qt::MouseButtons held) {
    return held & Qt::LeftButton    ? PenSelfTest::leftDragged
           : held & Qt::RightButton ? PenSelfTest::rightDragged
           : held != Qt::NoButton   ? PenSelfTest::otherDragged
                                    : PenSelfTest::moved;
  }
  // X events carry no click count: a press soon after and near the last one of the same button counts on.
  int clicks(Qt::MouseButton b, QPointF at, bool down) {
    if (!down) return press_.button == b ? press_.count : 1;
    const auto now = std::chrono::steady_clock::now();
    const auto interval = std::chrono::milliseconds(QGuiApplication::styleHints()->mouseDoubleClickInterval());
    const bool again = press_.button == b && now - press_.when <= interval &&
                       (at - press_.at).manhattanLength() <= QGuiApplication::styleHints()->mouseDoubleClickDistance();
    press_ = {b, at, now, again ? press_.count + 1 : 1};
    return press_.count;
  }

  void tablet(QTabletEvent* t) {
    Got g;
    const bool down = t->type() == QEvent::TabletPress;
    g.type = t->type() == QEvent::TabletMove ? moveType(t->buttons()) : buttonType(t->button(), down);
    g.tabletPoint = true;
    g.place = {t->globalPosition().x(), t->globalPosition().y()};
    g.pressure = float(t->pressure());
    g.tilt = {t->xTilt() / 90.0, t->yTilt() / -90.0 + 0.0};
    g.rotation = float(t->rotation());
    g.buttons = (t->buttons() & Qt::LeftButton ? 1 : 0) | (t->buttons() & (Qt::RightButton | Qt::MiddleButton) ? 2 : 0);
    g.device = t->pointingDevice() ? t->pointingDevice()->name().toStdString() : std::string();
    if (t->type() != QEvent::TabletMove) g.clicks = clicks(t->button(), t->globalPosition(), down);
    got.push_back(g);
  }
  void mouse(QMouseEvent* m) {
    // Mouse events Qt makes from tablet events are already recorded as those.
    if (m->source() != Qt::MouseEventNotSynthesized || m->type() == QEvent::MouseButtonDblClick) return;
    Got g;
    const bool down = m->type() == QEvent::MouseButtonPress;
    g.type = m->type() == QEvent::MouseMove ? moveType(m->buttons()) : buttonType(m->button(), down);
    g.place = {m->globalPosition().x(), m->globalPosition().y()};
    if (m->type() != QEvent::MouseMove) g.clicks = clicks(m->button(), m->globalPosition(), down);
    got.push_back(g);
  }

  Press press_;
};

class QtPenSystem final : public PenSelfTest::System {
 public:
  explicit QtPenSystem(std::shared_ptr<platform::DesktopEnvironment> desktop)
      : desktop_(std::move(desktop)), virtual_(desktop_) {
    qApp->installEventFilter(&recorder_);
  }

  bool trusted() override { return desktop_->input() != nullptr; }
  Point cursor() override {
    if (!pointer_) pointer_ = desktop_->pointer();
    if (pointer_)
      if (auto p = pointer_->position()) return {double(p->first), double(p->second)};
    return {0, 0};
  }
  void warpCursor(Point at) override {
    if (auto input = desktop_->input()) {
      input->moveToPoint(at.x, at.y);
      input->flush();
    }
  }
  std::optional<std::uint32_t> makeVirtualDisplay() override { return virtual_.apply(1600, 1000, false, 60); }
  void removeVirtualDisplay() override { virtual_.remove(); }
  bool tablet(std::string* why) override { return desktop_->penTablet(why) != nullptr; }
  std::vector<PenSelfTest::Screen> screens() override {
    const auto all = QGuiApplication::screens();
    screens_.assign(all.begin(), all.end());
    const auto displays = DisplayCatalog::list(0, *desktop_);
    std::vector<PenSelfTest::Screen> out;
    for (QScreen* s : screens_) {
      PenSelfTest::Screen screen;
      screen.name = s->name().toStdString();
      const QRect g = s->geometry();
      screen.bounds = {double(g.x()), double(g.y()), double(g.width()), double(g.height())};
      screen.scale = s->devicePixelRatio();
      // The display with the screen's place and size (the virtual one has a name of its own).
      for (const auto& d : displays)
        if (QRect(int(d.frame.x), int(d.frame.y), int(d.frame.width), int(d.frame.height)) == g) {
          screen.id = d.id;
          screen.name = d.name;
          screen.bounds = d.frame;
          if (d.pixelSize.width > 0) screen.pixels = d.pixelSize;
        }
      out.push_back(screen);
    }
    return out;
  }
  std::shared_ptr<InputInjector> makeInjector(Rect bounds) override {
    return std::make_shared<InputInjector>(InputMode::inject, bounds, InputInjector::Environment::system(desktop_));
  }
  void showProbe(std::size_t index) override {
    closeProbe();
    if (index >= screens_.size()) return;
    probe_ = new QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    probe_->setWindowTitle("Kuv Plim pen self-test");
    probe_->setMouseTracking(true);
    probe_->setAttribute(Qt::WA_TabletTracking);
    probe_->setAttribute(Qt::WA_DeleteOnClose);
    probe_->setStyleSheet("background: #333");
    const QRect frame = screens_[index]->geometry();
    probe_->setGeometry(QRect(frame.center() - QPoint(240, 180), QSize(480, 360)));
    probe_->show();
    probe_->raise();
    probe_->activateWindow();
  }
  bool probeOnScreen(std::size_t index) override {
    return probe_ && index < screens_.size() && probe_->screen() == screens_[index];
  }
  void closeProbe() override {
    if (probe_) probe_->close();
    probe_ = nullptr;
  }
  void clearRecorded() override { recorder_.got.clear(); }
  std::vector<Got> recorded() override { return recorder_.got; }
  void wait(double seconds) override {
    QEventLoop loop;
    QTimer::singleShot(std::chrono::milliseconds(std::llround(seconds * 1000)), Qt::PreciseTimer, &loop,
                       &QEventLoop::quit);
    loop.exec();
  }
  void exit(int status) override { QCoreApplication::exit(status); }

 private:
  const std::shared_ptr<platform::DesktopEnvironment> desktop_;
  Recorder recorder_;
  std::vector<QScreen*> screens_;
  QWidget* probe_ = nullptr;
  VirtualDisplay virtual_;
  std::unique_ptr<platform::DesktopPointer> pointer_;
};

}  // namespace

void PenSelfTest::run(bool withVirtualDisplay, std::shared_ptr<platform::DesktopEnvironment> desktop) {
  static auto* system = new QtPenSystem(std::move(desktop));  // lives until the process ends
  QTimer::singleShot(0, qApp, [withVirtualDisplay] { runScript(*system, withVirtualDisplay); });
}

}  // namespace vzhost
