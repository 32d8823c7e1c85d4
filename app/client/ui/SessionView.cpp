#include "app/client/ui/SessionView.h"

#include <QGuiApplication>

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "app/client/common/PlimLog.h"
#include "app/client/controls/SessionGeometry.h"
#include "app/client/store/PlimSettings.h"
#include "app/client/ui/PointerCapture.h"
#include "app/client/ui/ScreenSpace.h"
#include "app/client/ui/StowController.h"
#include "app/client/ui/ViewGestures.h"
#include "app/client/ui/ViewInput.h"
#include "app/client/ui/WaylandWindows.h"
#include "base/ThreadRole.h"
#include "kit/input/ClickCounter.h"
#include "kit/input/DesktopKeys.h"
#include "kit/input/X11Keys.h"

namespace vzclient {

using namespace zuzoze;
namespace G = SessionGeometry;

namespace {

Point pointOf(QPointF p) { return {p.x(), p.y()}; }

double seconds(const QInputEvent* e) { return double(e->timestamp()) / 1000.0; }

ClickCounter& clicks() {
  static ClickCounter counter(QApplication::doubleClickInterval() / 1000.0, QApplication::startDragDistance());
  return counter;
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// The filters in front of the session's input, each before the one it hands on to.
struct SessionView::InputChain {
  InputChain(const ViewFacts& facts, PlimSession& s, std::function<bool(int)> cards,
             std::function<void(PlimCommand)> command, std::function<void(Point)> pointed,
             std::function<void()> magnified, GameCapture::Needs game, EdgePush::Needs edge)
      : toSession(facts, s, clicks(), std::move(command), std::move(pointed)),
        magnifier(facts, s.picture(), std::move(magnified), toSession),
        gameCapture(facts, std::move(game), s, magnifier),
        edgePush(facts, std::move(edge), steadySeconds, gameCapture),
        activating(facts, steadySeconds, edgePush),
        cards(std::move(cards), activating) {}
  ToSession toSession;
  PinchMagnifier magnifier;
  GameCapture gameCapture;
  EdgePush edgePush;
  ActivatingClicks activating;
  CardKeys cards;
  ViewInputSink& head() { return cards; }
};

SessionView::SessionView(std::shared_ptr<PlimSession> session, PlimModel* model, bool isExtra, QWidget* parent)
    : QWidget(parent), session_(std::move(session)), model_(model), isExtra_(isExtra), systemKeys_(this) {
  VZ_MAIN_THREAD();
  setAttribute(Qt::WA_OpaquePaintEvent);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);
  setAutoFillBackground(true);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  capture_ = std::make_unique<PointerCapture>(*this, *session_, [this] { return videoRect(); },
                                              [this](double dx, double dy) {
                                                input_->head().handle(viewinput::Motion{dx, dy});
                                              });
  surface_ = PictureSurface::make(session_->picture().displayLayer(), this);
  surface_->widget()->setGeometry(rect());
  surface_->widget()->setMouseTracking(true);
  problemMark_ = makeProblemMark(this);
  problemMark_->hide();

  // Only the display id starts as seen: a view made now acts on the host's pointer and the
  // cards as they stand, but not on a display switch that came before it.
  seenDisplay_ =
      session_->displays().list() ? std::optional(session_->displays().list()->current) : std::nullopt;
  seenVideoSize_ = session_->picture().videoSize();
  connect(session_.get(), &PlimSession::changed, this, &SessionView::sessionChanged);
  if (model_ && !isExtra_) {
    // The main view holds the cards: a key a shown card takes goes no further.
    cards_ = &model_->cards();
    connect(cards_, &ModelCards::changed, this, &SessionView::cardsMayHaveChanged);
    model_->sessionView = this;
    PlimLog::line("session view: made");
  }
  makeInputChain();
  // An X server tells its keys' state to anyone who asks; the window's own events miss the
  // releases a window manager's grab takes. A Wayland compositor tells the window when its
  // keyboard leaves.
  if (QGuiApplication::platformName() == "xcb")
    session_->input().ctrlAltOnDesktop = [] {
      const auto held = QGuiApplication::queryKeyboardModifiers();
      return held.testFlag(Qt::ControlModifier) && held.testFlag(Qt::AltModifier);
    };
  qApp->installEventFilter(this);  // the key monitor and menu tracking
  // A compositor that answers after the switch was announced.
  systemKeys_.onAnswer = [this](bool on) {
    if (on) session_->setNotice(SystemKeys::goingNotice(inFullScreen_));
    else session_->setNotice("System shortcuts stay on this computer.");
    PlimLog::line(std::string("system keys ") + (on ? "on" : "off") + (inFullScreen_ ? " (full screen)" : ""));
  };
  sessionChanged();
  if (cards_) cardsChanged(cards_->anyShown());
}

void SessionView::makeInputChain() {
  ViewFacts facts;
  facts.windowIsKey = [this] { return windowIsKey(); };
  facts.captured = [this] { return captured(); };
  facts.videoRect = [this] { return videoRect(); };
  auto pointed = [this](Point p) {
    lastMouse_ = p;
    updateCursor();
    updateLocalCursor();
  };
  GameCapture::Needs game{[this] { return switcherShown_ || menuOpen_; }, [this] { setCaptured(true, true); },
                          [this] { return capture_->forGame(); }, [this] { setCaptured(false, false); }};
  EdgePush::Needs edge{[this]() -> std::optional<Rect> {
                         const auto& list = session_->displays().list();
                         if (!windowIsKey() || !window()->screen() || !list || list->displays.size() < 2)
                           return std::nullopt;
                         return ScreenSpace::fromQt(window()->screen()->geometry());
                       },
                       [this](Point p) {
                         if (capture_->warp(p)) lastMouse_ = p;
                       },
                       pointed};
  auto cardTakes = [this](int usage) { return cards_ && cards_->key(usage); };
  input_ = std::make_unique<InputChain>(facts, *session_, cardTakes, [this](PlimCommand c) { runCommand(c); }, pointed,
                                        [this] { updateCursor(); }, std::move(game), std::move(edge));
  auto takesSwipes = [this] {
    return session_->input().swipesToHost() && !left_ && !switcherShown_ && !menuOpen_ && windowIsKey();
  };
  gestures_ = std::make_unique<ViewGestures>(takesSwipes, input_->head());
}

SessionView::~SessionView() {
  qApp->removeEventFilter(this);
  if (!isExtra_ && model_) {
    PlimLog::line("session view: dismantled");
    if (model_->sessionView == this) model_->sessionView = nullptr;
  }
  leave();
}

// --- picture and cursor ---

Rect SessionView::videoRect() const {
  VZ_MAIN_THREAD();
  return G::videoRect(session_->picture().stream(), session_->picture().videoSize(),
                      Size{double(width()), double(height())});
}

void SessionView::placePicture() {
  VZ_MAIN_THREAD();
  auto scene = surface_->scene();
  const Rect R = videoRect();
  scene.clip = R;
  scene.fitPicture = !session_->picture().stream();
  const auto shown = session_->picture().shownRegion();
  const Rect whole = shown ? Rect{shown->x, shown->y, shown->width, shown->height} : Rect{0, 0, 1, 1};
  scene.picture = scene.fitPicture ? R : session_->picture().zoom().place(whole, R);
  surface_->setScene(scene);
  updateCursor();
}

void SessionView::updateCursor() {
  VZ_MAIN_THREAD();
  G::CursorInputs in;
  in.cardShown = switcherShown_;
  in.menuOpen = menuOpen_;
  in.captured = captured();
  in.mouseInside = mouseInside_;
  in.lastMouse = lastMouse_;
  if (auto& hc = session_->picture().hostCursor())
    in.host = G::CursorInputs::Host{hc->point, hc->visible, hc->shapeID, hc->inPicture};
  for (auto& [id, c] : session_->picture().cursors()) in.shapes[id] = c.shape;
  in.videoRect = videoRect();
  in.zoom = session_->picture().zoom();
  // The host display's width in points; a stream that leaves it out is measured by its own width.
  in.desktopWidth = session_->picture().videoSize().first;
  if (auto& s = session_->picture().stream())
    in.desktopWidth = s->desktopWidth > 1 ? s->desktopWidth : double(s->width);
  auto scene = surface_->scene();
  auto placed = G::cursor(in);
  if (placed) {
    auto& image = session_->picture().cursors().at(placed->shapeID).image;
    scene.cursor = PictureScene::Cursor{image, image.cacheKey(), placed->frame};
  } else {
    scene.cursor.reset();
  }
  surface_->setScene(scene);
}

void SessionView::layoutView() {
  surface_->widget()->setGeometry(rect());
  problemMark_->setGeometry(rect());
  placePicture();
  const double scale = window() && window()->windowHandle() ? devicePixelRatioF() : 2;
  auto viewport = G::viewport(Size{double(width()), double(height())}, scale,
                              window() && window()->isFullScreen());
  if (!isExtra_ && model_) model_->viewport = viewport;
  session_->ticker().setViewport(viewport);
  updateCursor();
  updateLocalCursor();
}

void SessionView::resizeEvent(QResizeEvent*) { layoutView(); }

// The local pointer is hidden over the picture, where the host's cursor stands in for it.
void SessionView::updateLocalCursor() {
  if (captured()) return;  // the grab holds a blank cursor
  const bool over = lastMouse_ && videoRect().contains(*lastMouse_);
  if (!switcherShown_ && !menuOpen_ && over) setCursor(Qt::BlankCursor);
  else setCursor(Qt::ArrowCursor);
}

void SessionView::sessionChanged() {
  if (session_->picture().videoSize() != seenVideoSize_) {
    seenVideoSize_ = session_->picture().videoSize();
    layoutView();
  }
  if (session_->picture().hostCursor() != seenHostCursor_) {
    seenHostCursor_ = session_->picture().hostCursor();
    auto& hc = seenHostCursor_;
    input_->gameCapture.hostCursor(!(hc && !hc->visible && hc->point.isInside()), left_);
  }
  std::optional<std::uint32_t> current =
      session_->displays().list() ? std::optional(session_->displays().list()->current) : std::nullopt;
  if (current != seenDisplay_) {
    seenDisplay_ = current;
    if (current) displayChanged();
  }
  if (const bool problem = session_->ticker().connectionProblem(); problem == problemMark_->isHidden()) {
    problemMark_->setGeometry(rect());
    problemMark_->raise();
    problemMark_->setVisible(problem);
  }
  placePicture();
}

void SessionView::cardsMayHaveChanged() {
  if (cards_ && cards_->anyShown() != switcherShown_) cardsChanged(cards_->anyShown());
}

void SessionView::cardsChanged(bool shown) {
  switcherShown_ = shown;
  if (shown) {
    if (capture_->forGame()) setCaptured(false, false);
    setCursor(Qt::ArrowCursor);
  } else if (window() && !hasFocus()) {
    setFocus();
  }
  updateLocalCursor();
  updateCursor();
}

void SessionView::menuChanged(bool open) {
  menuOpen_ = open;
  PlimLog::line(std::string("menu: ") + (open ? "open, this computer's pointer shows" : "closed"));
  if (open) {
    setCaptured(false, false);
    setCursor(Qt::ArrowCursor);
  }
  updateLocalCursor();
  updateCursor();
}

// --- the window ---

void SessionView::showEvent(QShowEvent*) {
  attachToWindow();
  layoutView();
}

void SessionView::attachToWindow() {
  if (attached_ || left_ || !window()) return;
  attached_ = true;
  QWidget* w = window();
  PlimLog::line(std::string("session view: in its window (") + (w->isVisible() ? "visible" : "not visible") + ")");
  setFocus();
  if (!isExtra_) StowController::shared().attach(w, model_);
  w->installEventFilter(this);
  if (w->isFullScreen()) fullScreenChanged(true);
  if (!isExtra_) runScriptedActions();
}

bool SessionView::windowIsKey() const { return window() && window()->isActiveWindow(); }

bool SessionView::captured() const { return capture_->on(); }

void SessionView::windowActivation(bool active) {
  // Only a window manager activates on a click (offscreen, activation is the program's own).
  const QString platform = QGuiApplication::platformName();
  input_->activating.activated(active && (platform == "xcb" || platform.startsWith("wayland")));
  if (!active) {
    input_->cards.forget();
    endSwipe();
    session_->input().keyboardLost();
    setCaptured(false, false);
  }
  updateSystemKeys(false);
}

void SessionView::fullScreenChanged(bool on) {
  if (on == inFullScreen_) return;
  inFullScreen_ = on;
  updateSystemKeys(true);
  if (isExtra_) {
    PlimLog::line(std::string("window: full screen ") + (on ? "on" : "off") + " (an extra display)");
    return;
  }
  if (model_) model_->setFullScreen(on);
  PlimLog::line(std::string("window: full screen ") + (on ? "on" : "off"));
}

void SessionView::runScriptedActions() {
  const auto& o = PlimOptions::current();
  QPointer<SessionView> self(this);
  if (o.fullscreen && !window()->isFullScreen()) {
    QTimer::singleShot(500, this, [self] {
      if (!self || !self->window() || self->window()->isFullScreen()) return;
      auto* w = self->window();
      w->activateWindow();
      PlimLog::line(std::string("window: asking for full screen (app ") +
                    (QApplication::applicationState() == Qt::ApplicationActive ? "in front" : "behind") +
                    ", window " + (w->isActiveWindow() ? "key" : "not key") + ", full screen offered)");
      self->perform(PlimCommand::toggleFullscreen);
    });
  }
  if (o.systemKeys) perform(PlimCommand::toggleSystemKeys);
  if (o.swipeAfter && o.swipe) {
    auto swipe = *o.swipe;
    QTimer::singleShot(int(*o.swipeAfter * 1000), this, [self, swipe] {
      if (!self) return;
      auto actions = self->gestures_->touches().scripted(swipe.fingers, swipe.steps);
      PlimLog::line("test: " + std::to_string(swipe.fingers) + " fingers swiped, " + std::to_string(actions.size()) +
                    " action(s)");
      for (auto& a : actions) self->input_->head().handle(viewinput::Swipe{a});
    });
  }
  if (o.captureAfter)
    QTimer::singleShot(int(*o.captureAfter * 1000), this, [self] {
      if (self) self->setCaptured(true, false);
    });
}

void SessionView::leave() {
  VZ_MAIN_THREAD();
  if (left_) return;
  left_ = true;
  if (!isExtra_ && model_ && model_->isFullScreen()) model_->setFullScreen(false);
  endSwipe();
  session_->input().keyboardLost();
  setCaptured(false, false);
  systemKeys_.setActive(false);
  if (window()) window()->removeEventFilter(this);
}

void SessionView::perform(PlimCommand command) {
  VZ_MAIN_THREAD();
  switch (command) {
    case PlimCommand::toggleFullscreen:
      if (auto* w = window()) {
        if (w->isFullScreen()) w->showNormal();
        else w->showFullScreen();
      }
      break;
    case PlimCommand::toggleMouseCapture: setCaptured(!captured(), false); break;
    case PlimCommand::toggleSystemKeys:
      if (auto notice = systemKeys_.toggle(inFullScreen_, windowIsKey(), left_)) session_->setNotice(notice);
      break;
    default: break;
  }
}

void SessionView::updateSystemKeys(bool announce) {
  VZ_MAIN_THREAD();
  if (auto notice = systemKeys_.follow(inFullScreen_, windowIsKey(), left_, announce)) session_->setNotice(notice);
}

// --- events ---

bool SessionView::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (watched == window() && watched != this) {
    if (type == QEvent::ActivationChange) windowActivation(window()->isActiveWindow());
    else if (type == QEvent::WindowStateChange) {
      fullScreenChanged(window()->isFullScreen());
      layoutView();
    }
    return false;
  }
  if ((type == QEvent::Show || type == QEvent::Hide) && qobject_cast<QMenu*>(watched)) {
    menusShown_ = std::max(0, menusShown_ + (type == QEvent::Show ? 1 : -1));
    if ((menusShown_ > 0) != menuOpen_) menuChanged(menusShown_ > 0);
    return false;
  }
  if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride) return false;
  // The key monitor: every key of this window while it is the active one, whichever widget has focus.
  auto* target = qobject_cast<QWidget*>(watched);
  if (left_ || !target || !window() || target->window() != window() || !window()->isActiveWindow()) return false;
  if (type == QEvent::ShortcutOverride) {
    event->accept();  // no menu shortcut fires: the chords reach the key translator
    return true;
  }
  handleKey(static_cast<QKeyEvent*>(event));
  return true;
}

void SessionView::handleKey(QKeyEvent* e) {
  const bool down = e->type() == QEvent::KeyPress;
  if (!down && e->isAutoRepeat()) return;  // a repeat is a further key-down
  auto usage = X11Keys::usage(e->nativeScanCode());
  if (!usage) return;
  if (*usage == 57) {  // Caps Lock: a press and a release on every change
    if (down && !e->isAutoRepeat()) {
      physicalKey(57, true);
      physicalKey(57, false);
    }
    return;
  }
  physicalKey(*usage, down);
}

void SessionView::physicalKey(int usage, bool down) {
  VZ_MAIN_THREAD();
  if (!left_) input_->head().handle(viewinput::Key{usage, down});
}

void SessionView::runCommand(PlimCommand command) {
  if (!isExtra_) {
    if (model_) model_->perform(command);
    return;
  }
  switch (command) {
    case PlimCommand::toggleFullscreen:
    case PlimCommand::toggleMouseCapture:
    case PlimCommand::toggleSystemKeys: perform(command); break;
    case PlimCommand::disconnect:
    case PlimCommand::stow:
      if (model_) model_->perform(command);
      break;
    default: break;
  }
}

bool SessionView::event(QEvent* e) {
  if (e->type() == QEvent::NativeGesture) {
    gestures_->handle(*static_cast<QNativeGestureEvent*>(e));
    return true;
  }
  return QWidget::event(e);
}

void SessionView::enterEvent(QEnterEvent*) {
  mouseInside_ = true;
  updateCursor();
}

void SessionView::leaveEvent(QEvent*) {
  mouseInside_ = false;
  updateCursor();
}

void SessionView::mouseMoveEvent(QMouseEvent* e) { moved(e); }

void SessionView::moved(QMouseEvent* e) {
  if ((switcherShown_ || menuOpen_) && !captured()) return;
  // The pointer is the host's only while this window is the active one.
  if (!captured() && !windowIsKey()) return;
  // The view point, in both paths: the captured path holds the pointer by it too.
  const Point p = pointOf(e->position());
  const QPoint global = e->globalPosition().toPoint();
  const QPoint delta = capture_->step(global);
  if (captured()) {
    if (capture_->locked()) return;  // the motion comes from the compositor's lock
    if (delta.x() != 0 || delta.y() != 0) input_->head().handle(viewinput::Motion{double(delta.x()), double(delta.y())});
    const Rect inset{8, 8, width() - 16.0, height() - 16.0};
    if (!inset.contains(p)) capture_->hold();
    return;
  }
  const bool drag = e->buttons() != Qt::NoButton;
  const bool inside = Rect{0, 0, double(width()), double(height())}.contains(p);
  if (!drag && !inside && !inFullScreen_) return;
  input_->head().handle(
      viewinput::Move{p, delta.x(), delta.y(), ScreenSpace::fromQt(QPointF(global)), drag, inside, seconds(e)});
}

namespace {

std::optional<MouseButton> buttonOf(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton: return MouseButton::left;
    case Qt::RightButton: return MouseButton::right;
    case Qt::MiddleButton: return MouseButton::middle;
    case Qt::BackButton: return MouseButton::back;
    case Qt::ForwardButton: return MouseButton::forward;
    default: return std::nullopt;
  }
}

}  // namespace

void SessionView::mousePressEvent(QMouseEvent* e) {
  setFocus();
  if (auto b = buttonOf(e->button())) pressed(*b, true, e);
}

void SessionView::mouseDoubleClickEvent(QMouseEvent* e) { mousePressEvent(e); }

void SessionView::mouseReleaseEvent(QMouseEvent* e) {
  if (auto b = buttonOf(e->button())) pressed(*b, false, e);
}

void SessionView::pressed(MouseButton button, bool down, QMouseEvent* e) {
  input_->head().handle(viewinput::Button{button, down, pointOf(e->position()), seconds(e)});
}

void SessionView::wheelEvent(QWheelEvent* e) {
  const Point p = pointOf(e->position());
  const bool inverted = e->inverted();
  if (!e->pixelDelta().isNull()) {
    const double sx = e->pixelDelta().x(), sy = e->pixelDelta().y();
    viewinput::Scroll scroll{p, float(inverted ? sx : -sx), float(inverted ? sy : -sy)};
    switch (e->phase()) {
      case Qt::ScrollBegin: scroll.phase = ScrollPhase::began; break;
      case Qt::ScrollUpdate: scroll.phase = ScrollPhase::changed; break;
      case Qt::ScrollEnd: scroll.phase = ScrollPhase::ended; break;
      case Qt::ScrollMomentum: scroll.momentum = MomentumPhase::changed; break;
      default: break;
    }
    input_->head().handle(scroll);
    return;
  }
  const double sx = e->angleDelta().x() / 120.0, sy = e->angleDelta().y() / 120.0;
  input_->head().handle(inverted ? viewinput::Wheel{p, sx, -sy} : viewinput::Wheel{p, -sx, sy});
}

void SessionView::endSwipe() { gestures_->endSwipe(); }

// --- capture ---

void SessionView::setCaptured(bool on, bool forGame) {
  VZ_MAIN_THREAD();
  if (!capture_->set(on, forGame, left_)) return;
  input_->gameCapture.disarm();
  updateLocalCursor();
  updateCursor();
}

void SessionView::displayChanged() {
  input_->edgePush.displayChanged(lastMouse_);
  input_->gameCapture.displayChanged();
  if (captured()) {
    PlimLog::line("mouse: another display is shown");
    setCaptured(false, false);
  }
}

}  // namespace vzclient
