// The gesture self-test and the recording against the real system: the host's own injector,
// a Qt probe window (full screen where it cannot place itself), the desktop's thumbnails, the
// window manager's desktops, the notification service and XInput 2.
#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "app/host/capture/DisplayCatalog.h"
#include "app/host/capture/ScreenApproval.h"
#include "app/host/selftest/GestureSelfTest.h"
#include "app/host/common/HostLog.h"
#include "platform/DesktopEnvironment.h"
#include "platform/DesktopNotifications.h"

namespace vzhost {

using zuzoze::Point;
using zuzoze::Rect;

namespace {

// The probe window's content: dark grey; logs the zooms and rotations it receives. On X11 a
// pinch arrives as Control+wheel (the injector's form of it), one notch per zoom step.
class ProbeView final : public QWidget {
 public:
  ProbeView() : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setWindowTitle("Kuv Host gesture self-test");
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Qt::darkGray); }
  void wheelEvent(QWheelEvent* e) override {
    if (!(e->modifiers() & Qt::ControlModifier)) return QWidget::wheelEvent(e);
    magnify(e->angleDelta().y() / 120.0 * InputInjector::zoomStep, int(e->phase()));
  }
  bool event(QEvent* e) override {
    if (e->type() == QEvent::NativeGesture) {
      auto* g = static_cast<QNativeGestureEvent*>(e);
      const int changed = zuzoze::rawValue(zuzoze::GesturePhase::changed);
      if (g->gestureType() == Qt::ZoomNativeGesture) return magnify(g->value(), changed), true;
      if (g->gestureType() == Qt::RotateNativeGesture) {
        char line[96];
        std::snprintf(line, sizeof line, "self-test: received rotate %.2f, phase %d", g->value(), changed);
        hostLog(line);
        return true;
      }
    }
    return QWidget::event(e);
  }

 private:
  static void magnify(double value, int phase) {
    char line[96];
    std::snprintf(line, sizeof line, "self-test: received magnify %.3f, phase %d", value, phase);
    hostLog(line);
  }
};

QRect qrect(Rect r) {
  return QRect(int(std::lround(r.x)), int(std::lround(r.y)), int(std::lround(r.width)), int(std::lround(r.height)));
}

class QtGestureSystem final : public GestureSelfTest::System {
 public:
  explicit QtGestureSystem(std::shared_ptr<platform::DesktopEnvironment> desktop)
      : desktop_(std::move(desktop)), injector_(InputMode::inject, main_, InputInjector::Environment::system(desktop_)) {}

  // The main display as the desktop lays it out. A Wayland capture connects in the background
  // once the sharing is granted, so its monitors are asked for again for a while; the injector
  // then works on the display measured.
  void measure() {
    std::optional<HostDisplay> main;
    const auto look = [&] {
      main.reset();
      for (const auto& d : DisplayCatalog::list(0, *desktop_))
        if (d.primary || !main) main = d;
    };
    for (int tries = 0; tries < 100 && !main; ++tries) {
      if (tries > 0) wait(0.1);
      look();
    }
    // A stream tells its pixels with its first picture: until then a scaled monitor is listed at
    // its size in points. A moment for a picture of it (none comes of a still screen), then again.
    if (main) {
      if (!screen_) screen_ = desktop_->screen();
      const auto& f = main->frame;
      if (screen_ && !screen_->damaged(int(f.x), int(f.y), int(f.width), int(f.height))) screen_->wait(1500);
      const auto first = main;
      look();
      if (!main) main = first;
    }
    if (!main) {
      hostLog("self-test: the desktop's displays could not be read; the pictures cannot be judged");
      return;
    }
    main_ = main->frame;
    injector_.setDesktop(main_);
    char line[160];
    std::snprintf(line, sizeof line, "self-test: main display %.0fx%.0f points at (%.0f, %.0f), %.0fx%.0f pixels",
                  main_.width, main_.height, main_.x, main_.y, main->pixelSize.width, main->pixelSize.height);
    hostLog(line);
  }

  void input(const HostInputEvent& event) override { injector_.handle(event); }
  bool trusted() override { return injector_.injects(); }
  void wait(double seconds) override {
    QEventLoop loop;
    const auto ms = std::chrono::milliseconds(seconds > 0 ? std::llround(seconds * 1000) : 0);
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
  }
  Point pointer() override {
    if (!pointer_) pointer_ = desktop_->pointer();
    if (pointer_)
      if (auto p = pointer_->position()) return {double(p->first), double(p->second)};
    const QPoint p = QCursor::pos();
    return {double(p.x()), double(p.y())};
  }
  Rect mainDisplay() override { return main_; }
  void showProbe(Rect content) override {
    // Kept until the process ends, like the window of a run that has returned.
    probe_ = new ProbeView;
    if (placesWindows()) {
      probe_->setGeometry(qrect(content));
      probe_->show();
    } else {
      // Full screen on the main display's screen, the one output a Wayland window may ask for.
      for (QScreen* screen : QGuiApplication::screens())
        if (screen->geometry() == qrect(content)) probe_->setScreen(screen);
      probe_->showFullScreen();
    }
    probe_->raise();
  }
  void moveProbe(Rect content) override {
    if (probe_) probe_->setGeometry(qrect(content));
    QCoreApplication::processEvents();
  }
  bool probeContains(Point p) override {
    return probe_ && probe_->frameGeometry().contains(QPoint(int(std::floor(p.x)), int(std::floor(p.y))));
  }
  // A Wayland window is placed by the compositor and learns of the pointer only when it enters.
  bool placesWindows() override { return !QGuiApplication::platformName().startsWith("wayland"); }
  bool probeHasPointer() override {
    QCoreApplication::processEvents();
    return probe_ && probe_->underMouse();
  }
  void activateProbe() override {
    if (!probe_) return;
    probe_->raise();
    probe_->activateWindow();
  }
  // Returns once the close shows: on X11 the window manager takes the frame away and the windows
  // below paint again later, under load long enough for the next picture to still show the probe.
  void closeProbe() override {
    if (!probe_) return;
    probe_->close();
    // First the probe goes (the picture changes), then the picture settles; 2 s at most.
    const auto shown = thumbnail(64, 40);
    auto last = shown;
    bool gone = false;
    for (int i = 0; i < 20; ++i) {
      wait(0.1);
      auto now = thumbnail(64, 40);
      if (gone && now == last) return;
      gone = gone || now != shown;
      last = std::move(now);
    }
  }
  GestureSelfTest::Thumbnail thumbnail(int width, int height) override {
    auto colour = picture(width, height);
    GestureSelfTest::Thumbnail grey(colour.size() / 3);
    for (std::size_t i = 0; i < grey.size(); ++i) {
      const std::uint8_t* px = &colour[3 * i];
      grey[i] = static_cast<std::uint8_t>((px[0] * 299 + px[1] * 587 + px[2] * 114 + 500) / 1000);
    }
    return grey;
  }
  GestureSelfTest::Picture picture(int width, int height) override {
    if (!screen_) screen_ = desktop_->screen();
    const Rect m = main_;
    auto grabbed = screen_ ? screen_->grab(int(m.x), int(m.y), int(m.width), int(m.height), width, height) : nullptr;
    if (!grabbed) return {};
    GestureSelfTest::Picture out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* row = grabbed->row(y);
      for (int x = 0; x < width; ++x) {
        const std::uint8_t* px = row + 4 * x;  // B, G, R, A
        std::uint8_t* to = &out[(static_cast<std::size_t>(y) * width + x) * 3];
        to[0] = px[2], to[1] = px[1], to[2] = px[0];
      }
    }
    return out;
  }
  // Where the desktop keeps workspaces it tells them through its window list (on Wayland that of
  // the X server beside the compositor); without one, no program is told.
  std::optional<std::uint64_t> space() override {
    auto windows = desktop_->windows();
    auto desktops = windows ? windows->desktops() : std::nullopt;
    if (!desktops) return std::nullopt;
    return static_cast<std::uint64_t>(desktops->current);
  }
  void notify() override { platform::showNotification("Kuv Host", "Swipe test"); }
  std::optional<platform::BannerPlace> bannerPlace() override { return desktop_->bannerPlace(); }
  void terminate() override { QCoreApplication::quit(); }

 private:
  const std::shared_ptr<platform::DesktopEnvironment> desktop_;
  Rect main_;  // unknown until measured
  InputInjector injector_;
  QWidget* probe_ = nullptr;
  std::unique_ptr<platform::DesktopPointer> pointer_;
  std::shared_ptr<platform::DesktopScreen> screen_;
};

// One self-test per process, on the desktop handed to the first call; it lives until the
// process ends. Where the desktop asks its user before it lets the screen be seen and input in
// (Wayland's portal), the self-test asks first, as the host does when it starts listening.
QtGestureSystem& system(std::shared_ptr<platform::DesktopEnvironment> desktop) {
  auto grant = desktop->grant();
  if (screenApproval::awaited(*grant)) {
    hostLog("self-test: waiting for the desktop's sharing dialog");
    screenApproval::await(*grant, std::chrono::minutes(1));
    hostLog("self-test: " + screenApproval::outcome(*grant));
  }
  static auto* s = new QtGestureSystem(std::move(desktop));
  s->measure();
  return *s;
}

}  // namespace

void GestureSelfTest::run(bool includeDock, std::shared_ptr<platform::DesktopEnvironment> desktop) {
  auto& s = system(std::move(desktop));
  openProbe(s);
  QTimer::singleShot(0, qApp, [&s, includeDock] { GestureSelfTest::probeScript(s, includeDock); });
}

void GestureSelfTest::runNotification(std::shared_ptr<platform::DesktopEnvironment> desktop) {
  auto& s = system(std::move(desktop));
  QTimer::singleShot(0, qApp, [&s] { GestureSelfTest::notificationScript(s); });
}

void GestureSelfTest::record(double seconds, platform::DesktopEnvironment& desktop) {
  const auto whole = recordSeconds(seconds);
  if (!whole) {
    char line[96];
    std::snprintf(line, sizeof line, "record: a recording time of %g s cannot be kept", seconds);
    hostLog(line);
    QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
    return;
  }
  std::string why;
  static std::unique_ptr<platform::InputRecorder> recorder;
  recorder = desktop.recorder(&why);
  if (!recorder) {
    hostLog("record: event tap not allowed");
    QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
    return;
  }
  auto drain = [] {
    for (const auto& e : recorder->take()) hostLog(recordLine(e));
  };
  auto* notifier = new QSocketNotifier(recorder->fd(), QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, drain);
  hostLog("record: listening for " + std::to_string(*whole) + " s");
  drain();
  const auto ms = std::chrono::milliseconds(seconds > 0 ? std::llround(seconds * 1000) : 0);
  QTimer::singleShot(ms, Qt::PreciseTimer, qApp, [drain] {
    drain();
    hostLog("record: done");
    QCoreApplication::quit();
  });
}

}  // namespace vzhost
