// The client's windows on a real X server: the OpenGL picture in every pixel
// layout, letter-boxed, with the host cursor over it; a session view driven with
// xdotool whose input reaches a fake host as messages and datagrams, system
// shortcuts taken from the window manager by the keyboard grab; extra-display
// window sizes; the stow panel in its corner. Screenshots go to
// $VZ_SCREENSHOT_DIR when it is set.
#include <QApplication>
#include <QBuffer>
#include <QPainter>
#include <QScreen>
#include <QWindow>
#include <cmath>

#include "app/client/ui/ClientViews.h"
#include "app/client/ui/ExtraDisplay.h"
#include "app/client/ui/PictureView.h"
#include "app/client/ui/SessionView.h"
#include "app/client/ui/StowController.h"
#include "tests/app/client/model/ModelFixture.h"
#include "tests/app/client_gl/ForeignGrab.h"
#include "tests/app/client_gl/GLFixture.h"

using namespace zuzoze;
using namespace vzclient;
using vztest::pumpUntil;

namespace {

void save(QWidget& w, const char* name) {
  if (const char* dir = std::getenv("VZ_SCREENSHOT_DIR")) w.grab().save(QString(dir) + "/" + name + ".png");
}

bool near(QColor c, int r, int g, int b, int tolerance = 24) {
  return std::abs(c.red() - r) <= tolerance && std::abs(c.green() - g) <= tolerance && std::abs(c.blue() - b) <= tolerance;
}

void idle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

TEST(PictureOnOpenGL, EveryLayoutLetterBoxedWithTheCursorOnTop) {
  for (auto format : {PictureFormat::yuv420p, PictureFormat::yuv444p, PictureFormat::yuv420p10, PictureFormat::yuv444p10}) {
    SCOPED_TRACE(pictureFormatName(format));
    auto layer = std::make_shared<DisplayLayer>();
    QWidget window;
    window.resize(320, 240);
    GLPictureView view(layer, &window);
    view.resize(320, 240);
    PictureScene scene;
    scene.clip = {0, 30, 320, 180};
    scene.picture = scene.clip;
    QImage cursor(8, 8, QImage::Format_ARGB32);
    cursor.fill(QColor(0, 255, 0));
    scene.cursor = PictureScene::Cursor{cursor, cursor.cacheKey(), {20, 40, 8, 8}};
    view.setScene(scene);
    window.show();
    layer->enqueue(vztest::halves(64, 36, format, vztest::white, vztest::red));
    ASSERT_TRUE(pumpUntil([&] { return view.framesDrawn() > 0; }));
    QImage shot = view.snapshot();
    ASSERT_FALSE(shot.isNull());
    const double k = shot.width() / 320.0;
    auto at = [&](int x, int y) { return shot.pixelColor(int(x * k), int(y * k)); };
    EXPECT_TRUE(near(at(80, 120), 255, 255, 255)) << at(80, 120).name().toStdString();
    EXPECT_TRUE(near(at(240, 120), 255, 0, 0, 40)) << at(240, 120).name().toStdString();
    EXPECT_TRUE(near(at(160, 10), 0, 0, 0, 4)) << "the bar above the picture";
    EXPECT_TRUE(near(at(160, 230), 0, 0, 0, 4)) << "the bar below";
    EXPECT_TRUE(near(at(24, 44), 0, 255, 0)) << "the host cursor";
    EXPECT_EQ(layer->counts().taken, 1);
  }
}

namespace {

class SessionWindowTest : public vztest::SessionFixture {
 protected:
  void open(QSize size = {640, 400}) {
    make();
    session->start();
    welcomeWith({"mouse"});
    window = std::make_unique<QWidget>();
    window->setWindowTitle("session");
    view = new SessionView(session, nullptr, false, window.get());
    window->resize(size);
    view->resize(size);
    window->show();
    ASSERT_TRUE(pumpUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
    x("xdotool windowactivate --sync " + std::to_string(window->winId()));
    ASSERT_TRUE(pumpUntil([&] { return window->isActiveWindow(); }));
    session->picture().displayLayer()->enqueue(
        vztest::halves(192, 108, PictureFormat::yuv420p, vztest::white, vztest::red));
  }
  std::string x(const std::string& command) { return vztest::glDisplay->run(command); }
  // The window's origin on the screen.
  QPoint origin() { return view->mapToGlobal(QPoint(0, 0)); }
  void pointerTo(int vx, int vy) {
    x("xdotool mousemove " + std::to_string(origin().x() + vx) + " " + std::to_string(origin().y() + vy));
  }
  std::vector<std::pair<int, bool>> keys() {
    std::vector<std::pair<int, bool>> out;
    for (auto& m : sentOf(ControlMessage::Kind::key)) out.push_back({m.as<KeyEvent>().usage, m.as<KeyEvent>().down});
    return out;
  }
  void TearDown() override {
    window.reset();
    idle(50);
  }
  std::unique_ptr<QWidget> window;
  SessionView* view = nullptr;
};

QByteArray arrowPNG() {
  QImage arrow(12, 12, QImage::Format_ARGB32);
  arrow.fill(Qt::transparent);
  QPainter p(&arrow);
  p.setBrush(QColor(0, 200, 255));
  p.setPen(Qt::black);
  p.drawPolygon(QPolygon({QPoint(0, 0), QPoint(11, 6), QPoint(5, 7), QPoint(3, 11)}));
  p.end();
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  arrow.save(&buffer, "PNG");
  return png;
}

}  // namespace

TEST_F(SessionWindowTest, PointerButtonsAndKeysFromXdotoolReachTheHost) {
  open();
  EXPECT_EQ(view->videoRect(), (Rect{0, 20, 640, 360}));
  auto png = arrowPNG();
  deliver(ControlMessage::cursorShape(CursorShape{3, 12, 12, 0, 0, Bytes(png.begin(), png.end())}));
  link->deliver(LinkEvent::datagram(
      Datagram{1, datagram::CursorPosition{NormalizedPoint::fromFractions(0.5, 0.5), true, 3, false}}.encoded()));
  ASSERT_TRUE(pumpUntil([&] { return !session->picture().cursors().empty() && session->picture().hostCursor(); }));

  pointerTo(320, 200);
  ASSERT_TRUE(pumpUntil([&] {
    for (auto& d : datagrams())
      if (auto* a = std::get_if<datagram::PointerAbsolute>(&d.message); a && a->point == NormalizedPoint::fromFractions(0.5, 0.5))
        return true;
    return false;
  }));
  x("xdotool click 1");
  ASSERT_TRUE(pumpUntil([&] { return sentOf(ControlMessage::Kind::mouseButton).size() == 2; }));
  x("xdotool key a");
  ASSERT_TRUE(pumpUntil([&] { return keys().size() >= 2; }));
  EXPECT_EQ(keys(), (std::vector<std::pair<int, bool>>{{4, true}, {4, false}}));

  // The picture letter-boxed, the host cursor at the pointer, the local pointer hidden.
  idle(300);
  QImage shot = view->surface().snapshot();
  const double k = shot.width() / 640.0;
  EXPECT_TRUE(near(shot.pixelColor(int(100 * k), int(200 * k)), 255, 255, 255));
  EXPECT_TRUE(near(shot.pixelColor(int(500 * k), int(200 * k)), 255, 0, 0, 40));
  EXPECT_TRUE(near(shot.pixelColor(int(320 * k), int(10 * k)), 0, 0, 0, 4));
  EXPECT_TRUE(near(shot.pixelColor(int(323 * k), int(203 * k)), 0, 200, 255, 40)) << "the host cursor at the pointer";
  EXPECT_EQ(view->cursor().shape(), Qt::BlankCursor);
  save(*window, "session-view");
}

// A host that stops answering dims the picture under its mark, in the window, and the mark goes
// when its pictures come again.
TEST_F(SessionWindowTest, AHostThatStopsAnsweringIsMarkedOverThePicture) {
  open();
  ASSERT_TRUE(pumpUntil([&] { return view->surface().framesDrawn() > 0; }));
  idle(100);
  const QImage before = window->grab().toImage();
  for (int tick = 0; tick < 8 && !session->ticker().connectionProblem(); ++tick) clock->advance(0.25);
  ASSERT_TRUE(session->ticker().connectionProblem());
  ASSERT_TRUE(pumpUntil([&] { return view->problemMark()->isVisible(); }));
  idle(100);
  const QImage marked = window->grab().toImage();
  const double k = marked.width() / 640.0;
  const QPoint white(int(100 * k), int(300 * k));  // in the picture, away from the mark
  EXPECT_LT(marked.pixelColor(white).lightness(), before.pixelColor(white).lightness() - 40) << "dimmed";
  save(*window, "session-connection-problem");
  link->deliver(LinkEvent::videoFrame(Bytes{1, 2, 3}, false));
  EXPECT_TRUE(pumpUntil([&] {
    clock->advance(0.25);
    return !view->problemMark()->isVisible();
  }));
}

// Under a click-to-focus window manager (openbox activates the window before it passes the click
// on), the click that brings a background session window forward stays here, its release too;
// the next click reaches the host.
TEST_F(SessionWindowTest, TheClickThatActivatesTheWindowNeverReachesTheHost) {
  open();
  QWidget other;
  other.setWindowTitle("other");
  other.resize(120, 120);
  other.show();
  ASSERT_TRUE(pumpUntil([&] { return other.windowHandle() && other.windowHandle()->isExposed(); }));
  x("xdotool windowactivate --sync " + std::to_string(other.winId()));
  ASSERT_TRUE(pumpUntil([&] { return !window->isActiveWindow(); }));
  // A point of the picture that the other window does not cover.
  const QRect covered(other.mapToGlobal(QPoint(0, 0)) - origin(), other.size());
  QPoint at(320, 200);
  for (QPoint p : {QPoint(100, 100), QPoint(540, 100), QPoint(100, 300), QPoint(540, 300)})
    if (!covered.adjusted(-10, -10, 10, 10).contains(p)) at = p;
  pointerTo(at.x(), at.y());
  idle(200);
  x("xdotool click 1");
  ASSERT_TRUE(pumpUntil([&] { return window->isActiveWindow(); })) << "openbox did not activate on the click";
  idle(500);
  EXPECT_TRUE(sentOf(ControlMessage::Kind::mouseButton).empty()) << "the activating click reached the host";
  x("xdotool click 1");
  EXPECT_TRUE(pumpUntil([&] { return sentOf(ControlMessage::Kind::mouseButton).size() == 2; }));
}

TEST_F(SessionWindowTest, SystemShortcutsGoToTheHostThroughTheKeyboardGrab) {
  open();
  EXPECT_TRUE(SystemKeys::trusted()) << "an X server that is no XWayland lets the keyboard be grabbed";
  view->perform(PlimCommand::toggleSystemKeys);
  EXPECT_TRUE(view->systemKeys().active());
  EXPECT_EQ(session->core().notice(), "Alt+Tab, Super and the like go to the host. Ctrl+Alt+K takes them back.");
  x("xdotool key alt+Tab");
  ASSERT_TRUE(pumpUntil([&] { return keys().size() >= 4; }));
  std::set<int> usages;
  for (auto& [u, down] : keys()) usages.insert(u);
  EXPECT_TRUE(usages.count(43)) << "Tab reached the host instead of the window manager";
  EXPECT_TRUE(window->isActiveWindow());

  // Leaving the window gives the keyboard back at once.
  QWidget other;
  other.resize(100, 100);
  other.show();
  x("xdotool windowactivate --sync " + std::to_string(other.winId()));
  ASSERT_TRUE(pumpUntil([&] { return !window->isActiveWindow(); }));
  EXPECT_FALSE(view->systemKeys().active());
}

TEST_F(SessionWindowTest, ARefusedKeyboardGrabIsReportedAndTheShortcutsStayHere) {
  open();
  // Another client holds the keyboard, as a screen locker would.
  vztest::ForeignKeyboardGrab other(vztest::glDisplay->name());
  ASSERT_TRUE(other.held());
  vztest::LogLines log;
  view->perform(PlimCommand::toggleSystemKeys);
  EXPECT_FALSE(view->systemKeys().active());
  EXPECT_EQ(session->core().notice(), "System shortcuts stay on this computer.");
  EXPECT_TRUE(log.has("system keys: the X server refused the keyboard grab"));
  EXPECT_TRUE(log.has("system keys off")) << "the log said the keys went to the host";
  EXPECT_FALSE(log.has("system keys on"));
}

TEST_F(SessionWindowTest, CaptureGrabsThePointerAndSendsMotion) {
  open();
  pointerTo(320, 200);
  idle(100);
  view->setCaptured(true, false);
  EXPECT_EQ(session->core().notice(), "The mouse is captured. Ctrl+Alt+M lets it go.");
  const auto before = datagrams().size();
  x("xdotool mousemove_relative -- 15 0");
  ASSERT_TRUE(pumpUntil([&] {
    for (std::size_t i = before; i < datagrams().size(); ++i)
      if (std::holds_alternative<datagram::MouseMotion>(datagrams()[i].message)) return true;
    return false;
  }));
  // Pushed far away, the pointer is brought back to the picture's centre.
  x("xdotool mousemove_relative -- 400 0");
  idle(300);
  auto at = QCursor::pos() - origin();
  EXPECT_NEAR(at.x(), 320, 40);
  view->setCaptured(false, false);
  EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
}

namespace {

class ExtraDisplayCloseTest : public vztest::ModelTest {};

}  // namespace

TEST(ExtraDisplayWindows, SizeTitleAndOneEnding) {
  vztest::SessionFixture::quietSound();
  QTemporaryDir dir;
  UserDefaults::useFile(dir.path() + "/client.conf");
  PlimOptions options;
  options.stateDirectory = dir.path().toStdString();  // no autosaved frames
  PlimModel::Services s;
  s.link = nullptr;
  s.store = std::make_unique<PlimStore>(dir.path().toStdString() + "/state", nullptr);
  s.session.makeSound = vztest::SessionFixture::quietSound;
  s.session.holdsWakeLock = false;
  PlimModel model(options, std::move(s));
  PlimHost host;
  host.saved.id = "h";
  auto first = std::make_shared<ExtraDisplay>(2, "Side", model);
  auto second = std::make_shared<ExtraDisplay>(3, "Top", model);
  first->show(std::make_shared<FakeLinkSession>("Studio"), host, "Studio", 16.0 / 9.0, false, 0);
  second->show(std::make_shared<FakeLinkSession>("Studio"), host, "Studio", 0.2, false, 1);
  auto area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(first->window()->size(), QSize(area.width() / 2, int(std::lround(area.width() / 2 / (16.0 / 9.0)))));
  EXPECT_EQ(first->window()->windowTitle(), QString::fromUtf8("Studio — Side"));
  EXPECT_EQ(second->window()->size().height(), area.height() - 80);  // 0.3 at the most portrait
  EXPECT_EQ(second->window()->size().width(), int(std::lround(0.3 * (area.height() - 80))));
  EXPECT_EQ(first->session()->core().extraDisplay(), 2u);
  int closed = 0;
  second->onClosed = [&](ExtraDisplayControl&, std::optional<std::string> why, bool lost) {
    ++closed;
    EXPECT_FALSE(why);
    EXPECT_FALSE(lost);
  };
  second->window()->close();  // the user closes it
  second->close();             // and the owner too: once
  EXPECT_EQ(closed, 1);
  first->close();
  UserDefaults::useFile({});
}

// Each way a user closes an extra display's window ends that display's session and nothing
// else, with the model holding the only reference to it: the window's own close must not delete
// it while the toolkit still dispatches that close.
TEST_F(ExtraDisplayCloseTest, EveryWayOfClosingEndsThatDisplayAlone) {
  auto main = std::make_shared<FakeLinkSession>("Studio");
  link->results.push_back(main);
  make();
  model->extras().make = [this](std::uint32_t id, const std::string& name) {
    return std::make_shared<ExtraDisplay>(id, name, *model);
  };
  model->connecting().connect(model->hosts().front());
  ASSERT_TRUE(pumpUntil([&] { return model->session() != nullptr; }));
  welcomeWithDisplays(*main, {"extraDisplays"}, 2);
  const auto x = [](const std::string& command) { vztest::glDisplay->run(command); };
  const std::vector<std::pair<const char*, std::function<void(const std::string& id)>>> ways = {
      {"the window manager", [&](const std::string& id) { x("wmctrl -i -c " + id); }},
      {"Alt+F4", [&](const std::string& id) { x("xdotool windowactivate --sync " + id + " key alt+F4"); }},
      {"the menu", [&](const std::string&) { model->extras().toggle(2); }},
  };
  for (const auto& [way, close] : ways) {
    SCOPED_TRACE(way);
    auto extraLink = std::make_shared<FakeLinkSession>("Studio");
    link->results.push_back(extraLink);
    model->extras().toggle(2);
    QPointer<QWidget> window;
    ASSERT_TRUE(pumpUntil([&] {
      auto* extra = model->extras().list().empty() ? nullptr : dynamic_cast<ExtraDisplay*>(model->extras().list().front().get());
      window = extra ? extra->window() : nullptr;
      return window && window->windowHandle() && window->windowHandle()->isExposed();
    }));
    close(std::to_string(window->winId()));
    // As an event loop would, deferred deletions included.
    ASSERT_TRUE(pumpUntil([&] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return model->extras().list().empty() && !window;
    }));
    idle(100);
    bool bye = false;
    for (auto& m : extraLink->sentControls())
      bye = bye || ControlMessage::decode(m).kind() == ControlMessage::Kind::bye;
    EXPECT_TRUE(bye) << "the display's session says goodbye";
    EXPECT_TRUE(model->extras().wanted().empty());
    ASSERT_TRUE(model->session());
    EXPECT_FALSE(model->session()->core().ended());
    EXPECT_FALSE(main->closeAsked());
  }
}

namespace {

class StowWindowTest : public vztest::ModelTest {
 protected:
  // A shown window of this size holding the client window's content.
  std::unique_ptr<QWidget> clientWindow(QSize size) {
    auto window = std::make_unique<QWidget>();
    auto* content = makeClientWindowContent(*model);
    content->setParent(window.get());
    window->resize(size);
    content->resize(size);
    window->show();
    pumpUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); });
    return window;
  }
};

}  // namespace

TEST_F(StowWindowTest, ThePanelStaysOnTopInTheCornerWithoutFocus) {
  auto fake = std::make_shared<FakeLinkSession>("Studio");
  link->results.push_back(fake);
  make();
  model->connecting().connect(model->hosts().front());
  ASSERT_TRUE(pumpUntil([&] { return model->session() != nullptr; }));
  StreamDescription st;
  st.codec = "hevc", st.width = 1920, st.height = 1080;
  fake->deliver(LinkEvent::control(
      ControlMessage::welcome(HostWelcome(1, "Studio", st, "inject", std::vector<std::string>{}, "macos")).encoded()));
  ASSERT_TRUE(pumpUntil([&] { return model->session()->core().welcome().has_value(); }));

  auto window = clientWindow({640, 400});
  window->close();  // stows
  auto& stow = StowController::shared();
  ASSERT_TRUE(stow.isStowed());
  auto* panel = stow.panel();
  ASSERT_TRUE(pumpUntil([&] { return panel->windowHandle() && panel->windowHandle()->isExposed(); }));
  idle(300);
  auto area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(panel->frameGeometry().right(), area.right() - 20);
  EXPECT_EQ(panel->frameGeometry().bottom(), area.bottom() - 20);
  EXPECT_EQ(panel->size(), QSize(320, 180));
  auto state = vztest::glDisplay->run("xprop -id " + std::to_string(panel->winId()) + " _NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_FALSE(panel->isActiveWindow());

  // A panel docked at the bottom takes 100 pixels from the work area: the stowed panel moves up
  // to stay in its corner.
  {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    vztest::BottomPanel dock(screen.width(), screen.height(), 100);
    ASSERT_TRUE(pumpUntil([&] {
      return QGuiApplication::primaryScreen()->availableGeometry().bottom() == area.bottom() - 100;
    })) << "the window manager kept the work area";
    EXPECT_TRUE(pumpUntil([&] { return panel->frameGeometry().bottom() == area.bottom() - 120; }))
        << panel->frameGeometry().bottom();
  }
  ASSERT_TRUE(pumpUntil([&] { return QGuiApplication::primaryScreen()->availableGeometry() == area; }));
  EXPECT_TRUE(pumpUntil([&] { return panel->frameGeometry().bottom() == area.bottom() - 20; }));

  // A picture arrives (as the previews would bring it), with the pointer over the panel.
  QImage picture(320, 180, QImage::Format_RGB32);
  QPainter p(&picture);
  p.fillRect(picture.rect(), QColor(40, 90, 160));
  p.fillRect(QRect(20, 20, 140, 90), QColor(235, 235, 235));
  p.end();
  stow.state().picture = picture;
  stow.state().name = "Studio";
  panel->view()->update();
  idle(100);
  save(*panel, "stow-panel");
  stow.state().hovering = true;
  panel->view()->update();
  idle(100);
  save(*panel, "stow-panel-hover");
  model->closeStowed();
  EXPECT_FALSE(stow.isStowed());
}

TEST_F(StowWindowTest, StartView) {
  make();
  auto window = clientWindow({900, 600});
  model->pair("not a link");
  idle(200);
  save(*window, "start-view");
  auto* content = window->findChild<ClientWindowContent*>();
  ASSERT_TRUE(content);
  EXPECT_TRUE(dynamic_cast<StartView*>(content->current()));
}
