#include "app/client/ui/ExtraDisplay.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/QueuedWork.h"
#include "app/client/common/PlimLog.h"
#include "app/client/controls/SessionGeometry.h"
#include "app/client/store/PlimSettings.h"
#include "app/client/ui/SessionView.h"
#include "app/client/ui/WaylandWindows.h"
#include "base/ThreadRole.h"
#include "kit/link/LinkCloseReason.h"
#include "kit/link/LinkError.h"
#include "platform/DesktopWindows.h"

namespace vzclient {

using namespace zuzoze;

ExtraDisplay::ExtraDisplay(std::uint32_t displayID, std::string name, PlimModel& model, WindowList windows)
    : displayID_(displayID), name_(std::move(name)), model_(&model), windows_(std::move(windows)) {}

ExtraDisplay::~ExtraDisplay() {
  if (connecting_) *connecting_ = false;
  // Later, never here: the last owner may let go while the toolkit still dispatches an event
  // of the window.
  if (window_) {
    window_->removeEventFilter(this);
    window_->hide();
    window_->deleteLater();
  }
}

SessionViewControl* ExtraDisplay::view() const { return view_.data(); }

bool ExtraDisplay::isKeyWindow() const { return window_ && window_->isActiveWindow(); }

double ExtraDisplay::clampAspect(double aspect) {
  if (!(aspect > 0.3)) return 0.3;
  return std::min(aspect, 4.0);
}

Size ExtraDisplay::contentSize(double aspect, std::optional<Size> visible) {
  const double W = visible ? visible->width / 2 : 720;
  const double H = visible ? visible->height - 80 : 820;
  double width = double(std::lround(W)), height = double(std::lround(W / aspect));
  if (H < height) {
    height = H;
    width = double(std::lround(aspect * H));
  }
  return {width, height};
}

Size ExtraDisplay::keptShape(Size now, Size shown, Size sized, Size shape) {
  if (!(now.width > 0 && now.height > 0 && shape.width > 0 && shape.height > 0)) return now;
  const double aspect = shape.width / shape.height;
  if (std::abs(now.width - aspect * now.height) <= std::max(1.0, aspect)) return now;
  if (now == sized) return shown;  // the compositor says again what the window answered
  // How much each side changed from a size before; with no size before, the width leads.
  const auto changed = [&](Size before) {
    return std::pair{before.width > 0 ? std::abs(now.width - before.width) / before.width : 1.0,
                     before.height > 0 ? std::abs(now.height - before.height) / before.height : 0.0};
  };
  // A compositor resizes from the window's size, or, during its own resize, from the size it gave
  // last: the size before is the one from which one side moved alone, or moved more.
  auto by = changed(shown);
  if (sized.width > 0 && sized.height > 0)
    if (auto other = changed(sized); std::min(other.first, other.second) < std::min(by.first, by.second)) by = other;
  if (by.first >= by.second) return {now.width, double(std::lround(now.width / aspect))};
  return {double(std::lround(now.height * aspect)), now.height};
}

void ExtraDisplay::open(const PlimHost& host, const std::string& hostName, std::shared_ptr<ClientLink> link,
                        double aspect, bool stowed, int place) {
  VZ_MAIN_THREAD();
  PlimLog::line("extra display " + std::to_string(displayID_) + " (" + name_ + "): connecting");
  auto token = std::make_shared<bool>(true);
  connecting_ = token;
  std::weak_ptr<ExtraDisplay> weak = weak_from_this();
  link->connect(host.saved).onComplete([weak, token, host, hostName, aspect, stowed, place,
                                        id = displayID_](const Async<std::shared_ptr<LinkSession>>& done) {
    vzapp::queueOnAppThread([weak, token, done, host, hostName, aspect, stowed, place, id] {
      auto self = weak.lock();
      const bool wanted = self && *token && !self->closed_ && self->model_;
      if (auto error = done.error()) {
        if (!wanted) return;
        const std::string text = errorText(error);
        PlimLog::line("extra display " + std::to_string(id) + ": could not connect (" + text + ")");
        self->finish(text, false);
        return;
      }
      auto session = done.get();
      if (!wanted) {
        session->close();  // closed while connecting: no window
        return;
      }
      self->show(session, host, hostName, aspect, stowed, place);
    });
  });
}

void ExtraDisplay::show(std::shared_ptr<LinkSession> link, const PlimHost& host, const std::string& hostName,
                        double aspect, bool stowed, int place) {
  VZ_MAIN_THREAD();
  if (!model_) return;
  PlimModel& model = *model_;
  aspect = clampAspect(aspect);
  QScreen* screen = QApplication::activeWindow() && QApplication::activeWindow()->screen()
                        ? QApplication::activeWindow()->screen()
                        : QGuiApplication::primaryScreen();
  std::optional<Size> visible;
  if (screen) visible = Size{double(screen->availableGeometry().width()), double(screen->availableGeometry().height())};
  const Size content = contentSize(aspect, visible);

  auto* w = new QWidget(nullptr, Qt::Window);
  w->setWindowTitle(QString::fromStdString(hostName + " — " + name_));
  w->setAttribute(Qt::WA_DeleteOnClose, false);
  QPalette black = w->palette();
  black.setColor(QPalette::Window, Qt::black);
  w->setPalette(black);
  w->setAutoFillBackground(true);
  w->resize(int(content.width), int(content.height));
  // Never a minimum above the window's own size: a tall display would push the window off the screen.
  w->setMinimumSize(std::min(320, int(content.width)), std::min(int(std::lround(320 / aspect)), int(content.height)));

  const double scale = screen ? screen->devicePixelRatio() : 2;
  const Viewport viewport = SessionGeometry::viewport(content, scale, false);
  session_ = PlimSession::make(host, std::move(link), viewport, model.options(), stowed, displayID_,
                               model.sessionServices());
  std::weak_ptr<ExtraDisplay> weak = weak_from_this();
  session_->onEnded = [weak](const std::string& message, const std::string& reason) {
    if (auto self = weak.lock()) self->finish(message, linkCloseReasonFrom(reason) == LinkCloseReason::timedOut);
  };

  // The view fills the window and follows its size both ways.
  auto* view = new SessionView(session_, &model, true, w);
  auto* fill = new QVBoxLayout(w);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(view);
  aspect_ = content;
  shown_ = content;
  w->installEventFilter(this);
  window_ = w;
  view_ = view;

  // Centred, then cascaded 32 points per place.
  if (screen) {
    const QRect area = screen->availableGeometry();
    w->move(area.center() - QPoint(int(content.width) / 2, int(content.height) / 2) + QPoint(place * 32, place * 32));
  }
  if (!model.options().stateDirectory) {
    autosaveName_ = "VuzOrudExtraDisplay-" + host.saved.id + "-" + std::to_string(displayID_);
    if (auto saved = UserDefaults::standard().text(QString::fromStdString(autosaveName_)))
      w->restoreGeometry(QByteArray::fromBase64(saved->toLatin1()));
  }

  const auto id = displayID_;
  firstPicture_ = connect(session_.get(), &PlimSession::changed, this, [this, id] {
    if (!session_) return;
    auto [vw, vh] = session_->picture().videoSize();
    if (vw == 0 && vh == 0) return;
    QObject::disconnect(firstPicture_);
    PlimLog::line("extra display " + std::to_string(id) + ": first picture, " + std::to_string(int(vw)) + "x" +
                  std::to_string(int(vh)));
  });
  if (wayland::running() && !stowed) {
    // A compositor sizes a new window as it maps it, and the window answers with its display's
    // shape: the hello asks for the picture once that first size has settled, so the host's
    // encoder starts at that size rather than restarting once per size.
    settleFirst_ = new QTimer(this);
    settleFirst_->setSingleShot(true);
    settleFirst_->setInterval(300);
    connect(settleFirst_, &QTimer::timeout, this, [this] { startSession(false); });
    QTimer::singleShot(3000, this, [this] { startSession(true); });  // a window the compositor never activates
    settleFirst_->start();
  } else {
    session_->start();
  }
  if (!stowed) {
    w->show();
    w->raise();
    w->activateWindow();
  }
  PlimLog::line("extra display " + std::to_string(displayID_) + " (" + name_ + "): a window of " +
                std::to_string(int(content.width)) + "x" + std::to_string(int(content.height)) +
                (stowed ? ", put away" : ""));
}

void ExtraDisplay::startSession(bool anyway) {
  if (!session_ || closed_) return;
  // The compositor's first configure of the window brings its size and its activation together.
  const bool shown = window_ && window_->windowHandle() && window_->windowHandle()->isExposed() &&
                     window_->isActiveWindow();
  if (!shown && !anyway) {
    if (settleFirst_) settleFirst_->start();
    return;
  }
  if (settleFirst_) settleFirst_->deleteLater();
  session_->start();  // once: a started session ignores it
}

bool ExtraDisplay::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) return false;
  if (event->type() == QEvent::Show) {
    // After the toolkit has written its own size hints for the shown window.
    QTimer::singleShot(0, this, [this] {
      // The window manager's side of the windows, on X11 only.
      auto* desktop = windows_ && QGuiApplication::platformName() == "xcb" ? windows_() : nullptr;
      if (desktop && window_ && window_->isVisible())
        desktop->keepAspect(window_->winId(), int(aspect_.width), int(aspect_.height));
    });
  } else if (event->type() == QEvent::Close) {
    saveFrame();
    windowWillClose();
  } else if (event->type() == QEvent::Move || event->type() == QEvent::Resize) {
    if (window_->isVisible()) saveFrame();
    if (event->type() == QEvent::Resize) {
      if (settleFirst_) settleFirst_->start();  // not settled yet
      keepShape();
    }
  }
  return false;
}

// A Wayland compositor takes no aspect hints: the window answers a resize the compositor asks
// for (the user dragging its edge) with the nearest size of its display's shape. It answers once
// the compositor's sizes have settled: during the user's drag the compositor sizes the window
// from its own last size and takes back a size the window chose itself. A maximized or
// full-screen window keeps the size it is given and letter-boxes instead.
void ExtraDisplay::keepShape() {
  const Size now{double(window_->width()), double(window_->height())};
  if (!wayland::running()) return;
  if (now == asked_) {  // the echo of the window's own answer, once: the same size later is the compositor's
    asked_ = {};
    return;
  }
  if (!settle_) {
    settle_ = new QTimer(this);
    settle_->setSingleShot(true);
    settle_->setInterval(150);
    connect(settle_, &QTimer::timeout, this, [this] {
      if (!window_ || !window_->isVisible() || window_->isMaximized() || window_->isFullScreen()) return;
      const Size now{double(window_->width()), double(window_->height())};
      const Size kept = keptShape(now, shown_, sized_, aspect_);
      const bool moved = kept != shown_;
      shown_ = kept;
      sized_ = now;
      if (kept == now && !moved) return;
      const auto text = [](Size size) { return std::to_string(int(size.width)) + "x" + std::to_string(int(size.height)); };
      const std::string line = "extra display " + std::to_string(displayID_) + ": resized to " + text(kept);
      if (kept == now) {
        PlimLog::line(line + " by the compositor, the display's shape");
        return;
      }
      asked_ = kept;
      window_->resize(int(kept.width), int(kept.height));
      PlimLog::line(line + ", the display's shape (the compositor's size " + text(now) + ")");
    });
  }
  settle_->start();
}

void ExtraDisplay::saveFrame() {
  if (autosaveName_.empty() || !window_) return;
  UserDefaults::standard().set(QString::fromStdString(autosaveName_),
                               QString::fromLatin1(window_->saveGeometry().toBase64()));
}

void ExtraDisplay::finish(const std::string& text, bool lost) {
  if (closed_) return;
  PlimLog::line("extra display " + std::to_string(displayID_) + ": ended (" + text + ")");
  auto keep = shared_from_this();  // the owner may drop it inside onClosed
  close();
  if (onClosed) onClosed(*this, text, lost);
}

// Both endings tear down once: the view leaves, the session says goodbye, the window goes.
bool ExtraDisplay::tearDown(bool closeWindow) {
  if (closed_) return false;
  closed_ = true;
  if (connecting_) *connecting_ = false;
  if (view_) view_->leave();
  if (session_) {
    session_->onEnded = nullptr;
    session_->close();
  }
  if (window_) {
    window_->removeEventFilter(this);
    if (closeWindow) window_->close();
    // The window may be inside its own close: it goes once that has been dispatched.
    std::exchange(window_, nullptr)->deleteLater();
  }
  return true;
}

void ExtraDisplay::close() {
  VZ_MAIN_THREAD();
  if (tearDown(true)) PlimLog::line("extra display " + std::to_string(displayID_) + ": closed");
}

void ExtraDisplay::windowWillClose() {
  if (!tearDown(false)) return;  // the window is already closing
  PlimLog::line("extra display " + std::to_string(displayID_) + ": its window was closed");
  // Called from this object's own event filter: the owner may let go inside onClosed, so the
  // last reference is dropped from the event loop, after the filter has returned.
  QMetaObject::invokeMethod(qApp, [keep = shared_from_this()] {}, Qt::QueuedConnection);
  if (onClosed) onClosed(*this, std::nullopt, false);
}

void ExtraDisplay::closeWindow() {
  VZ_MAIN_THREAD();
  if (window_) window_->close();
}

void ExtraDisplay::orderOut() {
  VZ_MAIN_THREAD();
  if (window_) window_->hide();
}

void ExtraDisplay::orderFront() {
  VZ_MAIN_THREAD();
  if (!window_) return;
  window_->show();
  window_->raise();
}

}  // namespace vzclient
