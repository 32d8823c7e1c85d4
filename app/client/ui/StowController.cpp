#include "app/client/ui/StowController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cmath>

#include "app/client/common/PlimLog.h"
#include "app/client/store/PlimSettings.h"
#include "app/client/ui/ScreenSpace.h"
#include "app/client/ui/StowFrames.h"
#include "app/client/ui/WaylandWindows.h"
#include "base/ThreadRole.h"

namespace vzclient {

using namespace zuzoze;
using F = StowFrames;

namespace {

std::string whole(double v) { return std::to_string(static_cast<long long>(v)); }

}  // namespace

StowController::StowController() : placesPanel_(!wayland::running()) { setLayerPanel(wayland::layerPanel()); }

void StowController::setLayerPanel(std::unique_ptr<platform::WaylandLayerPanel> layer) {
  layer_ = std::move(layer);
  if (!layer_) return;
  placesPanel_ = true;
  layer_->onPointer = [this](const platform::WaylandLayerPanel::PointerEvent& e) { layerPointer(e); };
  layer_->onClosed = [] { PlimLog::line("stow: the desktop took the small window down"); };
}

StowController& StowController::shared() {
  VZ_MAIN_THREAD();
  static StowController* controller = new StowController;  // lives as long as the process
  return *controller;
}

bool StowController::stateFolder() const {
  return model_ ? model_->options().stateDirectory.has_value() : PlimOptions::current().stateDirectory.has_value();
}

// --- the status line and where the panel starts ---

std::string StowController::status(const PlimModel::Screen& screen, const std::optional<std::string>& message) {
  using K = PlimModel::Screen::Kind;
  if (screen.kind == K::connecting) return "Connecting to " + screen.value + "…";
  if (screen.kind == K::waiting) return screen.value;
  return message.value_or("Disconnected");
}

Rect StowController::startFrame(Size size) const {
  if (!stateFolder()) {
    if (auto text = UserDefaults::standard().text("stowFrame")) {
      if (auto saved = F::parseRect(text->toStdString()); saved && saved->width > 0) {
        const Point centre{saved->midX(), saved->midY()};
        for (auto& s : ScreenSpace::screens())
          if (s.frame.contains(centre)) return F::cornerFrame(size, centre);
      }
    }
  }
  QScreen* screen = window_ && window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
  const Rect visible = screen ? ScreenSpace::screen(*screen).visible : Rect{0, 0, 1440, 900};
  return F::defaultFrame(size, visible);
}

// --- attaching and the close guard ---

void StowController::attach(QWidget* window, PlimModel* model) {
  VZ_MAIN_THREAD();
  if (model) {
    model_ = model;
    model->stowControl = this;
  }
  if (window == window_) return;
  if (window_) window_->removeEventFilter(this);
  window_ = window;
  if (window_) window_->installEventFilter(this);
}

bool StowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) return false;
  switch (event->type()) {
    case QEvent::Close:
      // Closing the window while a session runs puts the session away instead.
      if (model_ && !closingItself_ && !model_->windowMayClose()) {
        event->ignore();
        if (stowed_) tellCloseStowsOnce();
        return true;
      }
      if (stowed_ && model_) {
        windowClosing_ = true;
        model_->closeStowed();
        windowClosing_ = false;
      }
      return false;
    case QEvent::WindowStateChange:
      if (!window_->isFullScreen()) QTimer::singleShot(0, this, [this] { hideWindowIfStowed(); });
      return false;
    case QEvent::ActivationChange:
      // Shown and activated by someone else while put away: take the session up again.
      if (stowed_ && windowHidden_ && window_->isVisible() && window_->isActiveWindow() && model_) model_->resume();
      return false;
    default: return false;
  }
}

// The first close that puts a session away says so, and how to end it: a user who closed the
// window meant to leave, and the session goes on in the corner.
void StowController::tellCloseStowsOnce() {
  auto& defaults = UserDefaults::standard();
  if (defaults.boolean(closeToldKey).value_or(false)) return;
  defaults.set(closeToldKey, true);
  state_.hint = closeStowsHint;
  PlimLog::line(std::string("stow: the small window says “") + closeStowsHint + "”");
  repaintPanel();
  QTimer::singleShot(hintSeconds * 1000, this, [this] {
    state_.hint.reset();
    repaintPanel();
  });
}

// --- putting away and taking up ---

void StowController::stow(PlimModel& model) {
  VZ_MAIN_THREAD();
  if (stowed_ || !window_) return;
  model_ = &model;
  stowed_ = true;
  since_.start();
  pictures_ = 0;
  state_.picture = QImage();
  state_.hint.reset();
  state_.hovering = false;
  followModel();
  aspect_ = F::streamAspect(model.session().get());
  wasFullScreen_ = window_->isFullScreen();
  if (wasFullScreen_) {
    QTimer::singleShot(0, this, [this] {
      if (!stowed_ || !window_ || !window_->isFullScreen()) return;
      PlimLog::line("stow: leaving full screen first");
      window_->showNormal();
      QTimer::singleShot(4000, this, [this] {
        if (stowed_ && !windowHidden_ && model_) {
          PlimLog::line("stow: the window did not leave full screen; the session carries on");
          model_->resume();
        }
      });
    });
  } else {
    hideWindowIfStowed();
  }
  if (auto path = model.options().snapshotStow)
    QTimer::singleShot(3000, this, [this, p = *path] { snapshot(p); });
}

void StowController::hideWindowIfStowed() {
  if (!stowed_ || windowHidden_ || !window_ || window_->isFullScreen()) return;
  window_->hide();  // hidden, not closed: the session goes on
  windowHidden_ = true;
  makePanel();
  const double a = state_.picture.isNull() ? aspect_
                                           : double(state_.picture.width()) / std::max(1, state_.picture.height());
  if (!placesPanel_) {
    const Size size = F::panelSize(a);
    panel_->resize(int(size.width), int(size.height));
    panel_->show();
    panel_->raise();
    PlimLog::line("stow: put away, the small window of " + whole(size.width) + "x" + whole(size.height) +
                  " where the desktop puts it (this desktop lets no window choose its place: it has no layer shell)");
    return;
  }
  const Rect frame = startFrame(F::panelSize(a));
  setPanelFrame(frame);
  if (layer_) {
    repaintPanel();
  } else {
    panel_->show();
    panel_->raise();
  }
  PlimLog::line("stow: put away, the small window at " + F::placeText(frame) + " " + whole(frame.width) + "x" +
                whole(frame.height) + (layer_ ? " in the desktop's overlay layer, above every window" : ""));
}

void StowController::makePanel() {
  if (panel_) return;
  panel_ = new StowPanel(state_);
  auto* view = panel_->view();
  view->onClick = [this] {
    if (model_) model_->resume();
  };
  view->onClose = [this] {
    if (model_) model_->closeStowed();
  };
  view->onDrag = [this](DragPhase phase, Point p, double t) { drag(phase, p, t); };
  auto replace = [this] {
    if (!stowed_ || !windowHidden_ || dragging_ || !panel_ || !placesPanel_) return;
    auto f = panelFrame();
    auto target = F::cornerFrame({f.width, f.height}, {f.midX(), f.midY()});
    if (!(target == f)) setPanelFrame(target);
  };
  // A screen's resolution or work area (a panel's strut) changing counts as much as a screen coming
  // or going.
  auto watch = [this, replace](QScreen* screen) {
    connect(screen, &QScreen::geometryChanged, this, replace);
    connect(screen, &QScreen::availableGeometryChanged, this, replace);
  };
  for (auto* screen : QGuiApplication::screens()) watch(screen);
  connect(qApp, &QGuiApplication::screenAdded, this, [watch, replace](QScreen* screen) {
    watch(screen);
    replace();
  });
  connect(qApp, &QGuiApplication::screenRemoved, this, replace);
}

void StowController::setPanelFrame(const Rect& frame) {
  panel_->setGeometry(ScreenSpace::toQt(frame));
  if (!layer_) return;
  // Never shown, the panel widget gets no resize event: its view follows here.
  panel_->view()->setGeometry(panel_->rect());
  // A dragged layer surface stays where it is until let go: the pointer's place over it is
  // then read against the place the compositor has, not one it may not have taken yet.
  if (!dragging_) placeLayer();
}

void StowController::placeLayer() {
  if (!layer_ || !stowed_ || !windowHidden_) return;
  const QRect g = panel_->geometry();
  QScreen* screen = QGuiApplication::screenAt(g.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry(), full = screen->geometry();
  // At a corner the compositor keeps it there, inside whatever bars it has; elsewhere it goes
  // at its place on the output.
  constexpr int margin = 20;
  auto near = [](int a, int b) { return std::abs(a - b) <= 1; };
  const bool left = near(g.left() - area.left(), margin), right = near(area.right() - g.right(), margin);
  const bool top = near(g.top() - area.top(), margin), bottom = near(area.bottom() - g.bottom(), margin);
  void* output = wayland::output(screen);
  using C = platform::WaylandLayerPanel::Corner;
  if ((left || right) && (top || bottom))
    layer_->placeAtCorner(output, top ? (left ? C::topLeft : C::topRight) : (left ? C::bottomLeft : C::bottomRight),
                          margin);
  else
    layer_->placeAt(output, g.x() - full.x(), g.y() - full.y());
  layerOrigin_ = g.topLeft();
}

void StowController::repaintPanel() {
  if (!panel_) return;
  panel_->view()->update();
  if (!layer_ || !stowed_ || !windowHidden_) return;
  QImage image(panel_->size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  panel_->view()->render(&image);
  layer_->show(image.constBits(), image.width(), image.height(), int(image.bytesPerLine()));
}

void StowController::layerPointer(const platform::WaylandLayerPanel::PointerEvent& e) {
  if (!panel_ || !stowed_) return;
  auto* view = panel_->view();
  const QPointF local(e.x, e.y);
  const Point at = ScreenSpace::fromQt(QPointF(layerOrigin_) + local);
  const double time = e.timeMs / 1000.0;
  const bool onClose = view->closeButton()->geometry().contains(local.toPoint());
  using K = platform::WaylandLayerPanel::PointerEvent::Kind;
  switch (e.kind) {
    case K::enter:
    case K::leave:
      state_.hovering = e.kind == K::enter;
      repaintPanel();
      break;
    case K::motion: view->drag(at, time); break;
    case K::press:
      closePressed_ = onClose;
      if (!closePressed_) view->press(at);
      break;
    case K::release:
      // As a button does: a click is a press and a release both on it.
      if (std::exchange(closePressed_, false)) {
        if (onClose) view->closeButton()->click();
      } else {
        view->release(at, time);
      }
      break;
  }
}

void StowController::saveFrame() {
  if (stowed_ && panel_ && !stateFolder())
    UserDefaults::standard().set("stowFrame", QString::fromStdString(F::rectText(panelFrame())));
}

Rect StowController::panelFrame() const { return ScreenSpace::fromQt(panel_->geometry()); }

void StowController::followModel() {
  for (auto& c : subscriptions_) QObject::disconnect(c);
  subscriptions_.clear();
  followed_.reset();
  QObject::disconnect(sessionSubscription_);
  if (!model_) return;
  auto refresh = [this] {
    if (!model_) return;
    if (followed_.lock() != model_->session()) {
      followed_ = model_->session();
      followSession(model_->session());
    }
    showStatus();
  };
  subscriptions_.push_back(connect(model_, &PlimModel::changed, this, refresh));
  refresh();
}

void StowController::showStatus() {
  if (!model_) return;
  const auto& session = model_->session();
  std::optional<std::string> status;
  if (!session) status = StowController::status(model_->screen(), model_->message());
  else if (session->ticker().connectionProblem()) status = SessionTicker::problemText;
  if (status == state_.status) return;
  state_.status = status;
  PlimLog::line("stow: the small window " + (status ? "says “" + *status + "”" : std::string("shows the host's display")));
  repaintPanel();
  if (status && model_->options().snapshotStow)
    QTimer::singleShot(500, this, [this, p = *model_->options().snapshotStow] { snapshot(p); });
}

void StowController::followSession(const std::shared_ptr<PlimSession>& session) {
  QObject::disconnect(sessionSubscription_);
  if (!session) return;
  state_.name = session->hostName();
  std::weak_ptr<PlimSession> weak = session;
  auto look = [this, weak] {
    auto s = weak.lock();
    if (!s) return;
    const auto& previews = s->displays().previews();
    const QImage* picture = nullptr;
    if (s->displays().list()) {
      auto it = previews.find(s->displays().list()->current);
      if (it != previews.end()) picture = &it->second;
    }
    if (!picture && previews.size() == 1) picture = &previews.begin()->second;
    if (picture && picture->cacheKey() != shownKey_) show(*picture);
    showStatus();
  };
  sessionSubscription_ = connect(session.get(), &PlimSession::changed, this, look);
  look();
}

void StowController::show(const QImage& picture) {
  shownKey_ = picture.cacheKey();
  state_.picture = picture;
  ++pictures_;
  if (!panel_) return;
  resizeFor(picture);
  repaintPanel();
}

void StowController::resizeFor(const QImage& picture) {
  if (picture.height() <= 0) return;
  const Size size = F::panelSize(double(picture.width()) / picture.height());
  const Rect f = panelFrame();
  if (std::abs(f.width - size.width) <= 1 && std::abs(f.height - size.height) <= 1) return;
  if (!placesPanel_) {
    PlimLog::line("stow: the small window takes the picture's shape: " + whole(size.width) + "x" + whole(size.height));
    return panel_->resize(int(size.width), int(size.height));
  }
  Rect target;
  if (dragging_) {
    // Keep the outer corner where it is.
    Rect reference = f;
    if (auto* s = panel_->screen()) reference = ScreenSpace::screen(*s).visible;
    const double x = f.midX() > reference.midX() ? f.maxX() - size.width : f.minX();
    const double y = f.midY() > reference.midY() ? f.maxY() - size.height : f.minY();
    target = {x, y, size.width, size.height};
  } else {
    target = F::cornerFrame(size, {f.midX(), f.midY()});
  }
  setPanelFrame(target);
  PlimLog::line("stow: the small window takes the picture's shape: at " + F::placeText(target) + " " +
                whole(target.width) + "x" + whole(target.height));
}

void StowController::drag(DragPhase phase, Point pointer, double time) {
  if (!stowed_ || !panel_) return;
  if (!placesPanel_) {
    // The compositor moves the panel itself, and keeps it where the user lets go.
    if (phase == DragPhase::began && panel_->windowHandle() && panel_->windowHandle()->startSystemMove())
      PlimLog::line("stow: the desktop moves the small window; it stays where it is let go");
    return;
  }
  const Rect f = panelFrame();
  switch (phase) {
    case DragPhase::began:
      dragging_ = true;
      dragStart_ = {pointer, {f.x, f.y}};
      dragTrail_ = {{pointer, time}};
      break;
    case DragPhase::moved: {
      if (!dragging_) return;
      const Point origin = dragStart_.second + (pointer - dragStart_.first);
      setPanelFrame({origin.x, origin.y, f.width, f.height});
      dragTrail_.push_back({pointer, time});
      std::erase_if(dragTrail_, [time](const CornerSnap::TrailSample& s) { return time - s.time > 0.1; });
      break;
    }
    case DragPhase::ended: {
      if (!dragging_) return;
      dragging_ = false;
      const Vector v = CornerSnap::velocity(dragTrail_, time);
      const Point rest = CornerSnap::rest({f.midX(), f.midY()}, v);
      const Rect target = F::cornerFrame({f.width, f.height}, rest);
      PlimLog::line("stow: let go at " + F::placeText(f) + " moving " + whole(v.dx) + "," + whole(-v.dy) +
                    " pt/s; to the corner at " + F::placeText(target));
      if (layer_) {
        // The compositor moves a layer surface at once; nothing to animate.
        setPanelFrame(target);
        saveFrame();
        break;
      }
      auto* animation = new QPropertyAnimation(panel_, "geometry", panel_);
      animation->setDuration(320);
      QEasingCurve curve(QEasingCurve::BezierSpline);
      curve.addCubicBezierSegment(QPointF(0.2, 0.9), QPointF(0.25, 1.0), QPointF(1, 1));
      animation->setEasingCurve(curve);
      animation->setEndValue(ScreenSpace::toQt(target));
      connect(animation, &QPropertyAnimation::finished, this, [this] { saveFrame(); });
      animation->start(QAbstractAnimation::DeleteWhenStopped);
      break;
    }
  }
}

void StowController::unstow(bool showWindow) {
  VZ_MAIN_THREAD();
  if (!stowed_) return;
  stowed_ = false;
  for (auto& c : subscriptions_) QObject::disconnect(c);
  subscriptions_.clear();
  QObject::disconnect(sessionSubscription_);
  if (panel_) panel_->hide();
  if (layer_) layer_->hide();
  windowHidden_ = false;
  closePressed_ = false;
  PlimLog::line("stow: over after " + whole(since_.elapsed() / 1000.0) + " s, " + std::to_string(pictures_) +
                " picture(s) of the host's display shown");
  if (window_ && showWindow) {
    window_->show();
    window_->raise();
    window_->activateWindow();
    if (model_ && model_->sessionView)
      if (auto* view = dynamic_cast<QWidget*>(model_->sessionView); view && view->window() == window_) view->setFocus();
    PlimLog::line(std::string("stow: taken up again") + (wasFullScreen_ ? ", in full screen as it was" : ""));
    if (wasFullScreen_ && model_ && model_->session() && !window_->isFullScreen())
      QTimer::singleShot(0, this, [this] {
        if (window_ && window_->isVisible() && !window_->isFullScreen()) window_->showFullScreen();
      });
  } else if (window_ && !showWindow && !windowClosing_) {
    closingItself_ = true;  // this close is not the user's: the guard lets it through
    window_->close();
    closingItself_ = false;
  }
}

}  // namespace vzclient
