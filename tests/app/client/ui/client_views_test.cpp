// The client window's views offscreen: the session view's input against a fake
// host link, the start and waiting views, the host shortcuts, the "Session"
// menu, the stow panel's presses, the trackpad preferences, and the client
// window that stows on close and ends its session only on a real close.
#include <QApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <cmath>

#include "app/client/devices/TrackpadTouches.h"
#include "app/client/store/HostShortcuts.h"
#include "app/client/ui/ClientViews.h"
#include "app/client/ui/PlimCommands.h"
#include "app/client/ui/SessionView.h"
#include "app/client/ui/StowController.h"
#include "tests/app/client/ui/ScreenFixture.h"

using namespace zuzoze;
using namespace vzclient;
using vztest::pumpUntil;

namespace {

class ClientViewsTest : public vztest::ScreenFixture {
 protected:
  void connectAndWelcome(std::vector<std::string> features = {}) { connectWith(std::move(features)); }
  SessionView* view() { return model->sessionView ? dynamic_cast<SessionView*>(model->sessionView) : nullptr; }
  std::vector<Datagram> datagrams() {
    std::vector<Datagram> out;
    for (auto& b : fake->sentDatagrams())
      if (auto d = Datagram::decode(b)) out.push_back(*d);
    return out;
  }
  void key(QWidget* to, QEvent::Type type, int x11KeyCode, bool repeat = false) {
    QKeyEvent e(type, 0, Qt::NoModifier, quint32(x11KeyCode), 0, 0, QString(), repeat);
    QApplication::sendEvent(to, &e);
  }
  void mouse(QWidget* to, QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::LeftButton) {
    QMouseEvent e(type, at, to->mapToGlobal(at), button, type == QEvent::MouseButtonRelease ? Qt::NoButton : button,
                  Qt::NoModifier);
    QApplication::sendEvent(to, &e);
  }
};

}  // namespace

TEST_F(ClientViewsTest, ViewPicksItsScreenAndReportsItsViewport) {
  make();
  openWindow();
  EXPECT_TRUE(dynamic_cast<StartView*>(content->current()));
  connectAndWelcome();
  ASSERT_TRUE(view());
  ASSERT_TRUE(pumpUntil([&] { return model->viewport.width == 2000 || model->viewport.width == 1000; }));
  // The session screen's toolbar takes the top of the window; the view letter-boxes the rest.
  const double h = view()->height();
  EXPECT_EQ(view()->width(), 1000);
  EXPECT_LT(h, 800);
  EXPECT_EQ(view()->videoRect(), (Rect{0, (h - 562.5) / 2, 1000, 562.5}));
}

TEST_F(ClientViewsTest, KeysReachTheHostAsUsages) {
  connectAndWelcome();
  openWindow();
  auto* v = view();
  ASSERT_TRUE(v);
  key(v, QEvent::KeyPress, 38);  // X11 keycode of A
  key(v, QEvent::KeyRelease, 38, true);  // an auto-repeat's release is no key-up
  key(v, QEvent::KeyPress, 38, true);
  key(v, QEvent::KeyRelease, 38);
  key(v, QEvent::KeyPress, 66);  // Caps Lock: a down and an up on each change
  key(v, QEvent::KeyRelease, 66);
  std::vector<std::pair<int, bool>> keys;
  for (auto& m : sentOf(ControlMessage::Kind::key)) {
    auto& k = m.as<KeyEvent>();
    keys.push_back({k.usage, k.down});
  }
  EXPECT_EQ(keys, (std::vector<std::pair<int, bool>>{{4, true}, {4, true}, {4, false}, {57, true}, {57, false}}));
}

TEST_F(ClientViewsTest, AKeyTakenByACardNeverReachesTheHost) {
  connectAndWelcome();
  openWindow();
  model->cards().setShowQuality(true);
  key(view(), QEvent::KeyPress, 9);  // Escape closes the card
  EXPECT_FALSE(model->cards().showQuality());
  key(view(), QEvent::KeyRelease, 9);
  EXPECT_TRUE(sentOf(ControlMessage::Kind::key).empty());
}

TEST_F(ClientViewsTest, ButtonsOverTheBarsAndPointerPositions) {
  connectAndWelcome();
  openWindow();
  auto* v = view();
  mouse(v, QEvent::MouseButtonPress, {500, 50});  // in the black bar above the picture
  EXPECT_TRUE(datagrams().empty());
  EXPECT_TRUE(sentOf(ControlMessage::Kind::mouseButton).empty());
  mouse(v, QEvent::MouseButtonPress, {500, 400});
  mouse(v, QEvent::MouseButtonRelease, {500, 50});  // a release outside the picture still goes
  auto buttons = sentOf(ControlMessage::Kind::mouseButton);
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_FALSE(buttons[1].as<MouseButtonEvent>().down);
  auto d = datagrams();
  ASSERT_EQ(d.size(), 2u);
  auto& up = std::get<datagram::PointerAbsolute>(d[1].message);
  EXPECT_EQ(up.point.y, 0);
  const double top = (v->height() - 562.5) / 2;  // under the session screen's toolbar
  EXPECT_EQ(std::get<datagram::PointerAbsolute>(d[0].message).point, NormalizedPoint::fromFractions(0.5, (400 - top) / 562.5));
}

TEST_F(ClientViewsTest, PointerReachesTheHostOnlyFromTheActiveWindow) {
  connectAndWelcome();
  openWindow();
  auto* v = view();
  mouse(v, QEvent::MouseButtonPress, {500, 400});
  QWidget other;
  other.show();
  QApplication::setActiveWindow(&other);
  ASSERT_TRUE(pumpUntil([&] { return !window->isActiveWindow(); }));
  mouse(v, QEvent::MouseButtonRelease, {500, 400});  // the press went out: so does its release
  const auto datagramsBefore = datagrams().size();
  const auto buttonsBefore = sentOf(ControlMessage::Kind::mouseButton).size();
  EXPECT_EQ(buttonsBefore, 2u);
  mouse(v, QEvent::MouseMove, {520, 410}, Qt::NoButton);
  mouse(v, QEvent::MouseButtonPress, {520, 410});  // the click that would activate the window
  mouse(v, QEvent::MouseButtonRelease, {520, 410});
  EXPECT_EQ(datagrams().size(), datagramsBefore);
  EXPECT_EQ(sentOf(ControlMessage::Kind::mouseButton).size(), buttonsBefore);
  QApplication::setActiveWindow(window.get());
  ASSERT_TRUE(pumpUntil([&] { return window->isActiveWindow(); }));
  mouse(v, QEvent::MouseMove, {530, 410}, Qt::NoButton);
  EXPECT_EQ(datagrams().size(), datagramsBefore + 1);
}

TEST_F(ClientViewsTest, CapturedMotionIsRelativeAndPinchZoomsAboutTheCentre) {
  connectAndWelcome();
  openWindow();
  auto* v = view();
  v->setCaptured(true, false);
  EXPECT_EQ(model->session()->core().notice(), "The mouse is captured. Ctrl+Alt+M lets it go.");
  auto before = datagrams().size();
  // The captured path works out the view point too, so a pointer near the edge is held again.
  QMouseEvent move(QEvent::MouseMove, QPointF(995, 5), v->mapToGlobal(QPointF(995, 5)) + QPointF(7, 0), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(v, &move);
  EXPECT_GT(datagrams().size(), before);
  EXPECT_FALSE(std::holds_alternative<datagram::PointerAbsolute>(datagrams().back().message));
  QNativeGestureEvent pinch(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, QPointF(10, 200),
                            QPointF(10, 200), v->mapToGlobal(QPointF(10, 200)), 1.0, QPointF(), 0);
  QApplication::sendEvent(v, &pinch);
  EXPECT_EQ(model->session()->picture().zoom(), ViewZoom().pinched(2, 0.5, 0.5));
  v->leave();
  EXPECT_FALSE(v->captured());
  v->leave();  // once
}

TEST_F(ClientViewsTest, GameCaptureFollowsTheHostHidingItsPointer) {
  connectAndWelcome();
  openWindow();
  auto* v = view();
  datagram::CursorPosition hidden{NormalizedPoint::fromFractions(0.5, 0.5), false, 0, false};
  fake->deliver(LinkEvent::datagram(Datagram{1, hidden}.encoded()));
  ASSERT_TRUE(pumpUntil([&] { return model->session()->picture().hostCursor().has_value(); }));
  auto moveAt = [&](double seconds) {
    QMouseEvent e(QEvent::MouseMove, QPointF(500, 400), v->mapToGlobal(QPointF(500, 400)), Qt::NoButton, Qt::NoButton,
                  Qt::NoModifier);
    e.setTimestamp(quint64(seconds * 1000));
    QApplication::sendEvent(v, &e);
  };
  moveAt(10.0);  // primes
  moveAt(10.19);
  EXPECT_FALSE(v->captured());
  moveAt(10.2);
  EXPECT_TRUE(v->captured());
  datagram::CursorPosition shown{NormalizedPoint::fromFractions(0.5, 0.5), true, 0, false};
  fake->deliver(LinkEvent::datagram(Datagram{2, shown}.encoded()));
  ASSERT_TRUE(pumpUntil([&] { return !v->captured(); }));
}

// A view made while the host's pointer is already hidden, or a card already shown, starts from
// that state: the game capture is armed, the cards keep the local arrow.
TEST_F(ClientViewsTest, ANewViewStartsFromTheHiddenHostPointerAndTheShownCards) {
  connectAndWelcome();
  datagram::CursorPosition hidden{NormalizedPoint::fromFractions(0.5, 0.5), false, 0, false};
  fake->deliver(LinkEvent::datagram(Datagram{1, hidden}.encoded()));
  ASSERT_TRUE(pumpUntil([&] { return model->session()->picture().hostCursor().has_value(); }));
  openWindow();
  auto* v = view();
  ASSERT_TRUE(v);
  auto moveAt = [&](double seconds) {
    QMouseEvent e(QEvent::MouseMove, QPointF(500, 400), v->mapToGlobal(QPointF(500, 400)), Qt::NoButton, Qt::NoButton,
                  Qt::NoModifier);
    e.setTimestamp(quint64(seconds * 1000));
    QApplication::sendEvent(v, &e);
  };
  moveAt(10.0);
  moveAt(10.2);
  EXPECT_TRUE(v->captured());
  v->setCaptured(false, false);

  window.reset();
  model->cards().setShowQuality(true);
  openWindow();
  v = view();
  ASSERT_TRUE(v);
  moveAt(20.0);
  moveAt(20.5);
  EXPECT_FALSE(v->captured());
  EXPECT_EQ(v->cursor().shape(), Qt::ArrowCursor);
}

// Closing the window with a running session puts it away: the window is hidden,
// not closed, and the session goes on. Only the panel's close ends it.
TEST_F(ClientViewsTest, CloseStowsAndOnlyARealCloseEndsTheSession) {
  connectAndWelcome();
  openWindow();
  ASSERT_TRUE(view());
  auto& stow = StowController::shared();
  EXPECT_EQ(stow.window(), window.get());
  int closes = 0;
  QObject::connect(content, &ClientWindowContent::closed, [&] { ++closes; });
  window->close();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(closes, 0);
  EXPECT_TRUE(model->stowed());
  EXPECT_TRUE(stow.isStowed());
  EXPECT_FALSE(window->isVisible());
  ASSERT_TRUE(stow.panel());
  EXPECT_TRUE(stow.panel()->isVisible());
  EXPECT_EQ(stow.panel()->size(), QSize(320, 180));  // 16:9
  EXPECT_FALSE(model->session()->isClosed()) << "hiding the window must not end the session";
  EXPECT_TRUE(model->session()->core().stowed());
  // The first time, the panel says so, and how to end it; the next close puts away silently.
  EXPECT_EQ(stow.state().hint, StowController::closeStowsHint);

  stow.testResume();
  EXPECT_FALSE(model->stowed());
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(stow.panel()->isVisible());
  window->close();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(model->stowed());
  EXPECT_FALSE(stow.state().hint);
  stow.testResume();

  model->stow();
  stow.testClose();  // the panel's close button
  ASSERT_TRUE(pumpUntil([&] { return closes == 1; }));
  EXPECT_FALSE(model->stowed());
  EXPECT_TRUE(model->session()->isClosed());
  EXPECT_FALSE(window->isVisible());
}

// A put-away session shows the connection problem too: the panel says it while the host is
// silent, and shows the host's display again once it is heard.
TEST_F(ClientViewsTest, ThePanelMarksAHostThatDoesNotAnswer) {
  connectAndWelcome();
  openWindow();
  auto& stow = StowController::shared();
  model->stow();
  ASSERT_TRUE(pumpUntil([&] { return stow.panel() && stow.panel()->isVisible(); }));
  EXPECT_FALSE(stow.state().status);
  for (int i = 0; i < 8; ++i) clock->advance(0.25);
  ASSERT_TRUE(model->session()->ticker().connectionProblem());
  EXPECT_EQ(stow.state().status, SessionTicker::problemText);
  deliver(ControlMessage::requestKeyframe());
  clock->advance(0.25);
  EXPECT_FALSE(stow.state().status);
  model->closeStowed();
}

// The log names the panel's place as the desktop's own tools do: its top left corner, y down.
TEST_F(ClientViewsTest, TheLogNamesWhereThePanelIs) {
  connectAndWelcome();
  openWindow();
  auto& stow = StowController::shared();
  vztest::LogLines log;
  auto placeIn = [&](const std::string& prefix) -> std::optional<QPoint> {
    std::lock_guard l(log.lock);
    for (const auto& line : log.lines)
      if (auto i = line.find(prefix); i != std::string::npos) {
        int x = 0, y = 0;
        if (std::sscanf(line.c_str() + i + prefix.size(), "%d,%d", &x, &y) == 2) return QPoint(x, y);
      }
    return std::nullopt;
  };
  window->close();
  ASSERT_TRUE(pumpUntil([&] { return stow.isStowed() && stow.panel() && stow.panel()->isVisible(); }));
  ASSERT_TRUE(placeIn("stow: put away, the small window at ")) << testing::PrintToString(log.lines);
  EXPECT_EQ(*placeIn("stow: put away, the small window at "), stow.panel()->geometry().topLeft());
  stow.testDrag(-300, 0, 0.1);
  ASSERT_TRUE(pumpUntil([&] { return placeIn("test: the small window is at ").has_value(); }));
  EXPECT_EQ(*placeIn("test: the small window is at "), stow.panel()->geometry().topLeft());
  model->closeStowed();
}

// Where the desktop places every window itself (Wayland), the panel takes its size only, a drag
// is the desktop's, and the log names no place the panel may not be at.
TEST_F(ClientViewsTest, WhereTheDesktopPlacesWindowsThePanelClaimsNoPlace) {
  connectAndWelcome();
  openWindow();
  auto& stow = StowController::shared();
  stow.setPlacesPanel(false);
  vztest::LogLines log;
  window->close();
  ASSERT_TRUE(pumpUntil([&] { return stow.isStowed() && stow.panel() && stow.panel()->isVisible(); }));
  EXPECT_EQ(stow.panel()->size(), QSize(320, 180));
  EXPECT_TRUE(log.has("stow: put away, the small window of 320x180 where the desktop puts it"))
      << testing::PrintToString(log.lines);
  const QRect before = stow.panel()->geometry();
  stow.testDrag(300, 0, 0.1);
  EXPECT_TRUE(pumpUntil([&] { return log.has("test: the small window is at "); }));
  EXPECT_EQ(stow.panel()->geometry(), before);
  EXPECT_FALSE(log.has("the small window at "));
  EXPECT_FALSE(log.has("to the corner at "));
  stow.setPlacesPanel(true);
  model->closeStowed();
}

namespace {

// The layer surface as the controller drives it: where it was put and what it was shown.
struct FakeLayer final : platform::WaylandLayerPanel {
  using Kind = PointerEvent::Kind;
  std::vector<std::string> places;
  int shows = 0;
  QSize shown;
  bool hidden = false;
  void placeAtCorner(void*, Corner corner, int margin) override {
    static const char* names[] = {"topLeft", "topRight", "bottomLeft", "bottomRight"};
    places.push_back(std::string(names[int(corner)]) + " " + std::to_string(margin));
  }
  void placeAt(void*, int x, int y) override { places.push_back(std::to_string(x) + "," + std::to_string(y)); }
  void show(const std::uint8_t*, int width, int height, int) override {
    ++shows;
    shown = {width, height};
    hidden = false;
  }
  void hide() override { hidden = true; }
  void pointer(Kind kind, double x, double y, std::uint32_t ms) { onPointer({kind, x, y, ms}); }
};

}  // namespace

// Where the compositor has the layer shell, the panel is a layer surface of the client's own: put
// in the corner, drawn anew when the pointer comes over it, left still while dragged and put in
// the corner it is flung towards; a click on it takes the session up again, one on its close
// button ends the session. The panel widget only draws it and never shows as a window.
TEST_F(ClientViewsTest, OnALayerSurfaceThePanelIsPutInItsCornerAndTakesClicksAndFlings) {
  connectAndWelcome();
  openWindow();
  auto& stow = StowController::shared();
  auto owned = std::make_unique<FakeLayer>();
  FakeLayer* layer = owned.get();
  stow.setLayerPanel(std::move(owned));
  model->stow();
  ASSERT_TRUE(pumpUntil([&] { return layer->shows > 0; }));
  EXPECT_FALSE(stow.panel()->isVisible());
  EXPECT_EQ(layer->shown, QSize(320, 180));
  EXPECT_EQ(layer->places, std::vector<std::string>{"bottomRight 20"});

  const int before = layer->shows;
  layer->pointer(FakeLayer::Kind::enter, 160, 90, 0);
  EXPECT_TRUE(stow.state().hovering);
  EXPECT_GT(layer->shows, before);

  // A fling to the left: nothing moves until it is let go.
  layer->pointer(FakeLayer::Kind::press, 160, 90, 1000);
  for (int i = 1; i <= 10; ++i) layer->pointer(FakeLayer::Kind::motion, 160 - 60 * i, 90, 1000 + 10 * i);
  EXPECT_EQ(layer->places.size(), 1u);
  layer->pointer(FakeLayer::Kind::release, -440, 90, 1100);
  EXPECT_EQ(layer->places.back(), "bottomLeft 20");
  EXPECT_TRUE(model->stowed()) << "a drag is no click";

  layer->pointer(FakeLayer::Kind::press, 100, 90, 2000);
  layer->pointer(FakeLayer::Kind::release, 101, 90, 2100);
  EXPECT_FALSE(model->stowed());
  EXPECT_TRUE(layer->hidden);

  model->stow();
  ASSERT_TRUE(pumpUntil([&] { return !layer->hidden; }));
  const QRect close = stow.panel()->view()->closeButton()->geometry();
  layer->pointer(FakeLayer::Kind::enter, close.center().x(), close.center().y(), 3000);
  layer->pointer(FakeLayer::Kind::press, close.center().x(), close.center().y(), 3000);
  layer->pointer(FakeLayer::Kind::release, close.center().x(), close.center().y(), 3050);
  EXPECT_FALSE(model->stowed());
  EXPECT_TRUE(model->session()->isClosed());
  stow.setLayerPanel(nullptr);
}

// In full screen the picture has the whole screen: the window's "Session" menu bar goes, and
// comes back with the frame.
TEST_F(ClientViewsTest, TheMenuBarGoesInFullScreen) {
  make();
  QWidget frame;
  auto* layout = new QVBoxLayout(&frame);
  layout->addWidget(makeClientWindowContent(*model));
  frame.resize(800, 600);
  frame.show();
  auto* bar = frame.findChild<QMenuBar*>();
  ASSERT_TRUE(bar);
  EXPECT_TRUE(bar->isVisible());
  frame.showFullScreen();
  EXPECT_TRUE(pumpUntil([&] { return !bar->isVisible(); }));
  frame.showNormal();
  EXPECT_TRUE(pumpUntil([&] { return bar->isVisible(); }));
}

TEST_F(ClientViewsTest, StartViewAndWaitingTexts) {
  PlimHost h;
  struct Case {
    std::optional<std::string> platform;
    std::string kind;
  } cases[] = {{"windows", " (PC)"}, {"macos", " (Mac)"}, {"Windows", ""}, {std::nullopt, ""}};
  for (auto& c : cases) {
    h.platform = c.platform;
    EXPECT_EQ(StartView::kind(h), c.kind);
  }
  EXPECT_EQ(WaitingView::formatCode("012345"), "012 345");
  EXPECT_EQ(WaitingView::formatCode("12345"), "12345");
  EXPECT_EQ(WaitingView::formatCode("1234567"), "1234567");

  make();
  StartView start(*model, "1.0 (build 1)");
  EXPECT_TRUE(start.hostList()->isVisibleTo(&start));
  start.linkField()->setText(" \t ");
  EXPECT_FALSE(start.pairButton()->isEnabled());
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(start.linkField(), &enter);  // Return still hands the text over
  EXPECT_EQ(model->message(), "That is not a Kuv Plim pairing link. Paste the vuzorud://pair link the host shows.");
  EXPECT_EQ(start.messageLabel()->textFormat(), Qt::PlainText);
  start.linkField()->setText("x");
  EXPECT_TRUE(start.pairButton()->isEnabled());
}

// Forget asks first; only its own button removes the host.
TEST_F(ClientViewsTest, ForgetAsksBeforeTheHostGoes) {
  make();
  StartView start(*model, "1.0 (build 1)");
  start.show();
  auto forgetButton = [&] {
    for (auto* b : start.hostList()->findChildren<QPushButton*>())
      if (b->text() == "Forget") return b;
    return static_cast<QPushButton*>(nullptr);
  };
  auto answer = [&](const QString& text) {
    QMessageBox* question = nullptr;
    for (auto* box : start.findChildren<QMessageBox*>())
      if (box->isVisible()) question = box;
    ASSERT_TRUE(question) << "Forget asked nothing";
    EXPECT_TRUE(question->text().contains("Studio"));
    for (auto* b : question->buttons())
      if (b->text().remove('&') == text) return b->click();
    FAIL() << "no button " << text.toStdString();
  };
  ASSERT_TRUE(forgetButton());
  forgetButton()->click();
  QApplication::processEvents();
  EXPECT_EQ(model->hosts().size(), 1u);  // asked, not yet gone
  answer("Cancel");
  QApplication::processEvents();
  ASSERT_EQ(model->hosts().size(), 1u);
  ASSERT_TRUE(forgetButton());
  forgetButton()->click();
  QApplication::processEvents();
  answer("Forget");
  ASSERT_TRUE(pumpUntil([&] { return model->hosts().empty(); }));
}

TEST(StartViewColours, TheMessagesOrangeReadsOnLightAndDarkGrounds) {
  auto luminance = [](const QColor& c) {
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
  };
  for (const char* ground : {"#ffffff", "#f2f2f7", "#efefef", "#d6d6d6", "#808080", "#3c3c3c", "#232629", "#000000"}) {
    const QColor background(ground), colour = StartView::messageColour(background);
    const double a = luminance(colour), b = luminance(background);
    EXPECT_GE((std::max(a, b) + 0.05) / (std::min(a, b) + 0.05), 4.5) << ground << " " << colour.name().toStdString();
    EXPECT_NEAR(colour.hslHue(), 35, 12) << ground << " " << colour.name().toStdString();  // still orange
  }
}

TEST_F(ClientViewsTest, HostShortcutsFollowTheSavedHosts) {
  EXPECT_TRUE(HostShortcuts::decode("[{\"id\":\"a\"}]").empty());
  EXPECT_TRUE(HostShortcuts::decode("{}").empty());
  EXPECT_TRUE(HostShortcuts::decode("not json").empty());
  std::vector<HostShortcuts::Entry> two{{"a", "A"}, {"b", "B & C"}};
  EXPECT_EQ(HostShortcuts::decode(HostShortcuts::encode(two)), two);

  make();  // the model saves its hosts at creation
  ASSERT_EQ(HostShortcuts::shared().entries().size(), 1u);
  EXPECT_EQ(HostShortcuts::shared().entries()[0].name, "Studio");
  UserDefaults::standard().remove("hostShortcuts");
  HostShortcuts::save(model->hosts());  // unchanged: nothing is written
  EXPECT_FALSE(UserDefaults::standard().text("hostShortcuts").has_value());

  // With a state folder the tray lists the folder's hosts before any client window has opened.
  QTemporaryDir dir;
  const std::string folder = dir.path().toStdString() + "/state";
  EXPECT_TRUE(HostShortcuts::stored(folder).empty());
  SavedHost saved;
  saved.id = "aaaaaaaa", saved.name = "Attic", saved.kind = SavedHost::Kind::devTCP, saved.address = "127.0.0.1:1";
  PlimStore(folder, nullptr).paired(saved);
  EXPECT_EQ(HostShortcuts::stored(folder), (std::vector<HostShortcuts::Entry>{{"aaaaaaaa", "Attic"}}));
}

TEST_F(ClientViewsTest, SessionMenuWithoutASession) {
  make();
  PlimCommands menu(*model);
  menu.refresh();
  EXPECT_FALSE(menu.action("Display Sized to This Window")->isEnabled());
  EXPECT_FALSE(menu.action(QString::fromUtf8("Windows…"))->isEnabled());
  menu.action(QString::fromUtf8("Picture Quality…"))->trigger();
  EXPECT_TRUE(model->cards().showQuality());
  // The switches show their state, whichever way it changed.
  EXPECT_FALSE(menu.action("Statistics")->isChecked());
  menu.action("Statistics")->trigger();
  EXPECT_TRUE(model->cards().showStats());
  EXPECT_TRUE(menu.action("Statistics")->isChecked());
  UserDefaults::standard().set("pinchMagnifies", true);
  menu.action("Pinch Magnifies On or Off")->trigger();  // needs a session
  EXPECT_EQ(UserDefaults::standard().boolean("pinchMagnifies"), true);
  EXPECT_FALSE(menu.action("Pinch Magnifies On or Off")->isChecked());  // no session: nothing on
  UserDefaults::standard().set("dataSaver", true);
  menu.refresh();
  EXPECT_TRUE(menu.action("Data Saver On or Off")->isChecked());
  int ticked = 0;
  for (auto* a : menu.findChildren<QAction*>()) ticked += a->text().endsWith(" fps") && a->isChecked();
  EXPECT_EQ(ticked, 1);
}

// The menu shows the chords the key translator takes, the arrows too.
TEST_F(ClientViewsTest, SessionMenuShowsTheShortcutsChords) {
  make();
  PlimCommands menu(*model);
  const std::pair<const char*, QKeySequence> cases[] = {
      {"Full Screen", QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_F)},
      {"Next Display", QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Right)},
      {"Previous Display", QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Left)},
      {"Windows…", QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_L)},
      {"Disconnect", QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Q)},
  };
  for (const auto& [title, keys] : cases) {
    ASSERT_TRUE(menu.action(QString::fromUtf8(title))) << title;
    EXPECT_EQ(menu.action(QString::fromUtf8(title))->shortcut(), keys) << title;
  }
}

TEST_F(ClientViewsTest, SessionMenuZoomsAndSwitches) {
  connectAndWelcome({"virtualDisplay"});
  PlimCommands menu(*model);
  menu.refresh();
  EXPECT_TRUE(menu.action("Display Sized to This Window")->isEnabled());
  for (int i = 0; i < 8; ++i) menu.action("Magnify")->trigger();
  EXPECT_EQ(model->session()->picture().zoom().scale, 8);
  EXPECT_TRUE(menu.action("Pinch Magnifies On or Off")->isChecked());
  menu.action("Pinch Magnifies On or Off")->trigger();  // off: back to the whole display
  EXPECT_FALSE(model->session()->picture().zoom().magnified());
  EXPECT_FALSE(menu.action("Pinch Magnifies On or Off")->isChecked());
  EXPECT_EQ(UserDefaults::standard().boolean("pinchMagnifies"), false);
  PlimSettings::chroma444Override = true;
  UserDefaults::standard().set("chroma444", false);
  menu.action("Full Colour (4:4:4) On or Off")->trigger();  // relative to the override: off
  EXPECT_EQ(UserDefaults::standard().boolean("chroma444"), false);
  EXPECT_TRUE(model->session()->core().notice()->starts_with("Full colour off"));
  PlimSettings::chroma444Override.reset();
}

// The menu bar offers the Mac keys to a Mac host only and the Windows key to a Windows host
// only, as the "More" menu does: to a Linux host, neither.
TEST_F(ClientViewsTest, SessionMenuOffersPlatformKeysOnlyToTheirPlatform) {
  struct Row {
    std::optional<std::string> platform;
    bool macKeys, windowsKey;
  };
  for (const Row& row : {Row{"macos", true, false}, Row{"windows", false, true}, Row{"linux", false, false},
                         Row{std::nullopt, false, false}}) {
    SCOPED_TRACE(row.platform.value_or("none"));
    model.reset();
    connectWith({}, row.platform);
    PlimCommands menu(*model);
    menu.refresh();
    EXPECT_EQ(menu.action("Mac Keys")->isVisible(), row.macKeys);
    EXPECT_EQ(menu.action("Send Windows Key")->isVisible(), row.windowsKey);
  }
}

TEST(StowViewPresses, ClickDragAndClose) {
  StowState state;
  StowView view(state);
  std::vector<std::string> seen;
  view.onClick = [&] { seen.push_back("click"); };
  view.onClose = [&] { seen.push_back("close"); };
  view.onDrag = [&](DragPhase phase, Point p, double) {
    seen.push_back(std::string(phase == DragPhase::began ? "began " : phase == DragPhase::moved ? "moved " : "ended ") +
                   std::to_string(int(p.x * 10)));
  };
  view.press({0, 0});
  view.drag({3, 0}, 1);
  view.release({3, 0}, 1);
  view.press({0, 0});
  view.drag({3.1, 0}, 1);
  view.release({3.1, 0}, 1);
  view.release({0, 0}, 1);  // no press: nothing
  view.closeButton()->click();
  EXPECT_EQ(seen, (std::vector<std::string>{"click", "began 0", "moved 31", "ended 31", "close"}));
}

// No desktop here says which swipes it keeps, so none is dropped on a guess: whatever reaches the
// window goes to the host, the old trackpad keys in the settings notwithstanding.
TEST(TrackpadTouches, EverySwipeThatReachesTheWindowGoesToTheHost) {
  QTemporaryDir dir;
  UserDefaults::useFile(dir.path() + "/client.conf");
  auto& d = UserDefaults::standard();
  d.set("trackpad/TrackpadThreeFingerDrag", true);
  d.set("trackpad/TrackpadFourFingerHorizSwipeGesture", std::int64_t{2});
  const struct {
    int fingers;
    double dx, dy;
    SwipeAction::Kind kind;
  } cases[] = {{3, 60, 0, SwipeAction::Kind::switchApp},
               {4, 60, 0, SwipeAction::Kind::desktop},
               {3, 0, 60, SwipeAction::Kind::taskView}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fingers) + " fingers");
    bool seen = false;
    for (auto& a : TrackpadTouches().scripted(c.fingers, {{c.dx, c.dy}, {c.dx, c.dy}})) seen |= a.kind == c.kind;
    EXPECT_TRUE(seen);
  }
  UserDefaults::useFile({});
}
