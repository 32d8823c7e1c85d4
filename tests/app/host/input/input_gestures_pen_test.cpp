// Gestures, overviews and the pen of the input injector against recording stand-ins for the
// X server, the window manager and the tablet; then a real desktop switch under openbox.
#include <gtest/gtest.h>

#include "tests/app/host/LogLines.h"
#include "app/host/input/InputInjector.h"
#include "platform/FakePenTablet.h"
#include "platform/FakeDesktopInput.h"
#include "tests/support/FakeScreenPermission.h"
#include "tests/support/Peers.h"
#include "tests/support/TestDesktop.h"

using namespace vzhost;
using zuzoze::GestureEvent;
using zuzoze::GesturePhase;
using Events = std::vector<std::string>;
using GKind = GestureEvent::Kind;

namespace {

struct FakeManager : platform::DesktopWindows {
  std::string name = "GNOME Shell";
  std::optional<Desktops> shown = Desktops{0, 4};
  std::vector<int> switched;
  std::vector<platform::DesktopWindow> onScreen() override { return {}; }
  std::optional<platform::DesktopWindow> window(std::uint64_t) override { return std::nullopt; }
  std::optional<std::uint64_t> active() override { return std::nullopt; }
  void activate(std::uint64_t) override {}
  Result close(std::uint64_t) override { return Result::failed; }
  Result minimize(std::uint64_t) override { return Result::failed; }
  std::shared_ptr<platform::PixelBuffer> capture(std::uint64_t) override { return nullptr; }
  std::optional<Desktops> desktops() override { return shown; }
  void showDesktop(int index) override {
    switched.push_back(index);
    shown->current = index;
  }
  std::string managerName() override { return name; }
};

// An injector whose X server, window manager and tablet record what they are given, under a
// standing grant. The desktop's keys follow the window manager's name; with none there is no
// window list, and they follow the compositor's name.
struct PenRig {
  std::shared_ptr<platform::FakeDesktopInput::Log> posted = std::make_shared<platform::FakeDesktopInput::Log>();
  std::shared_ptr<platform::FakePenTablet::Log> tablet;  // null: no uinput
  std::shared_ptr<platform::FakeScreenPermission> grant = std::make_shared<platform::FakeScreenPermission>();
  FakeManager* manager = nullptr;
  std::vector<std::function<void()>> summaries;
  std::unique_ptr<InputInjector> injector;

  explicit PenRig(InputMode mode, bool withTablet = false, std::string managerName = "GNOME Shell",
                  std::string compositor = "") {
    if (withTablet) tablet = std::make_shared<platform::FakePenTablet::Log>();
    InputInjector::Environment env;
    env.grant = grant;
    env.gestures = std::make_shared<platform::DesktopGestures>([managerName] { return managerName; }, compositor,
                                                               "rotation has no X11 counterpart");
    env.openInput = [this] { return std::make_unique<platform::FakeDesktopInput>(posted); };
    env.uptime = [] { return 50.0; };
    env.scheduleSummary = [this](std::function<void()> f) { summaries.push_back(std::move(f)); };
    env.openPen = [this](std::string* why) -> std::unique_ptr<platform::PenTablet> {
      if (tablet) return std::make_unique<platform::FakePenTablet>(tablet);
      *why = "/dev/uinput: No such device";
      return nullptr;
    };
    env.openWindows = [this, managerName]() -> std::unique_ptr<platform::DesktopWindows> {
      if (managerName.empty()) return nullptr;
      auto m = std::make_unique<FakeManager>();
      m->name = managerName;
      manager = m.get();
      return m;
    };
    injector = std::make_unique<InputInjector>(mode, zuzoze::Rect{0, 0, 1000, 800}, env);
    posted->take();
  }
  void gesture(GKind kind, GesturePhase phase, double value = 0) {
    injector->handle(hostinput::Gesture{{kind, value, phase}});
  }
  // One swipe: began, the changes, ended.
  void swipe(GKind kind, std::vector<double> changes) {
    gesture(kind, GesturePhase::began);
    for (double c : changes) gesture(kind, GesturePhase::changed, c);
    gesture(kind, GesturePhase::ended);
  }
  Events take() { return posted->take(); }
};

const Events superTap{"key 227 down", "key 227 up"};

zuzoze::PenState pen(std::uint16_t x, std::uint16_t y, bool contact, std::uint16_t pressure = 0, bool eraser = false,
                     bool barrel = false, std::optional<std::uint16_t> index = std::nullopt) {
  zuzoze::PenState s;
  s.sample = {x, y, pressure, 10, -20, 45};
  s.inRange = true;
  s.contact = contact;
  s.eraser = eraser;
  s.barrel = barrel;
  s.index = index;
  return s;
}

}  // namespace

TEST(InputGestures, VerticalSwipesOpenAndCloseTheOverviewOncePerGesture) {
  vztest::LogLines log;
  PenRig rig(InputMode::inject);
  // The third change reaches 0.3: one overview, however the gesture goes on.
  rig.gesture(GKind::swipeVertical, GesturePhase::began);
  for (int i = 0; i < 2; ++i) rig.gesture(GKind::swipeVertical, GesturePhase::changed, 0.1);
  EXPECT_TRUE(rig.take().empty());
  rig.gesture(GKind::swipeVertical, GesturePhase::changed, 0.1);
  EXPECT_EQ(rig.take(), superTap);
  rig.gesture(GKind::swipeVertical, GesturePhase::changed, 0.1);
  rig.gesture(GKind::swipeVertical, GesturePhase::ended);
  EXPECT_TRUE(rig.take().empty());
  EXPECT_EQ(log.count("input: swipe up -> overview of all windows on"), 1);

  rig.swipe(GKind::swipeVertical, {0.5});  // up again while it is open: nothing
  EXPECT_TRUE(rig.take().empty());
  rig.swipe(GKind::swipeVertical, {-0.5});  // down closes it
  EXPECT_EQ(rig.take(), superTap);
  EXPECT_EQ(log.count("input: swipe down -> overview of all windows off"), 1);

  // Offsets never add up across gestures.
  rig.swipe(GKind::swipeVertical, {0.2});
  rig.swipe(GKind::swipeVertical, {0.2});
  EXPECT_TRUE(rig.take().empty());

  // Down opens the application's overview; a click forgets it, so up opens the whole one.
  rig.swipe(GKind::swipeVertical, {-0.3});
  EXPECT_EQ(log.count("input: swipe down -> overview of the application's windows on"), 1);
  rig.injector->handle(hostinput::Button{{zuzoze::MouseButton::left, true, 1, {}}});
  rig.injector->handle(hostinput::Button{{zuzoze::MouseButton::left, false, 1, {}}});
  rig.take();
  rig.swipe(GKind::swipeVertical, {0.3});
  EXPECT_EQ(log.count("input: swipe up -> overview of all windows on"), 2);
}

TEST(InputGestures, OverviewKeysFollowTheWindowManager) {
  vztest::LogLines log;
  PenRig kwin(InputMode::inject, false, "KWin");
  kwin.swipe(GKind::swipeVertical, {-0.4});
  EXPECT_EQ(kwin.take(), (Events{"key 224 down", "key 64 down", "key 224 up", "key 64 up"}));

  PenRig openbox(InputMode::inject, false, "Openbox");
  openbox.swipe(GKind::swipeVertical, {0.4});
  EXPECT_TRUE(openbox.take().empty());
  EXPECT_EQ(log.count("input: could not open the window overview (Openbox has no overview)"), 1);
  openbox.swipe(GKind::swipeVertical, {-0.4});  // the overview was noted all the same: this closes it
  EXPECT_EQ(log.count("input: swipe down -> overview of all windows off"), 1);

  // A Wayland compositor lists no windows; the desktop names it.
  PenRig gnome(InputMode::inject, false, "", "GNOME Shell");
  gnome.swipe(GKind::swipeVertical, {0.4});
  EXPECT_EQ(gnome.take(), superTap);
}

TEST(InputGestures, HorizontalSwipesMoveBetweenDesktops) {
  vztest::LogLines log;
  PenRig rig(InputMode::inject);
  rig.swipe(GKind::swipeHorizontal, {-0.5});
  ASSERT_TRUE(rig.manager);
  EXPECT_EQ(rig.manager->switched, (std::vector<int>{1}));
  EXPECT_EQ(log.count("input: swipe left -> desktop 2 of 4"), 1);
  rig.swipe(GKind::swipeHorizontal, {0.2, 0.2});
  EXPECT_EQ(rig.manager->switched, (std::vector<int>{1, 0}));
  rig.swipe(GKind::swipeHorizontal, {0.3});  // already on the first
  EXPECT_EQ(rig.manager->switched.size(), 2u);
  EXPECT_EQ(log.count("input: swipe right -> no desktop to the left"), 1);

  // A Wayland compositor lists no desktops: its own keys go to the next one.
  PenRig gnome(InputMode::inject, false, "", "GNOME Shell");
  gnome.swipe(GKind::swipeHorizontal, {-0.5});
  gnome.swipe(GKind::swipeHorizontal, {0.5});
  EXPECT_EQ(gnome.take(), (Events{"key 227 down", "key 78 down", "key 227 up", "key 78 up",  // Super+Page Down
                                  "key 227 down", "key 75 down", "key 227 up", "key 75 up"}));
  EXPECT_EQ(log.count("input: swipe left -> GNOME Shell's desktop to the right"), 1);
  PenRig kwin(InputMode::inject, false, "", "KWin");
  kwin.swipe(GKind::swipeHorizontal, {0.5});
  EXPECT_EQ(kwin.take(), (Events{"key 224 down", "key 227 down", "key 80 down", "key 227 up", "key 224 up",
                                 "key 80 up"}));  // Control+Super+Left
}

TEST(InputGestures, ZoomBecomesControlWheelStepsAndOtherModesOnlyLog) {
  vztest::LogLines log;
  PenRig rig(InputMode::inject);
  rig.gesture(GKind::zoom, GesturePhase::began);
  rig.gesture(GKind::zoom, GesturePhase::changed, 0.06);
  EXPECT_TRUE(rig.take().empty());
  rig.gesture(GKind::zoom, GesturePhase::changed, 0.06);  // 0.12: one step in, 0.02 kept
  EXPECT_EQ(rig.take(), (Events{"key 224 down", "button 4 down", "button 4 up", "key 224 up"}));
  rig.gesture(GKind::zoom, GesturePhase::changed, -0.23);  // -0.21: two steps out
  EXPECT_EQ(rig.take(), (Events{"key 224 down", "button 5 down", "button 5 up", "button 5 down", "button 5 up",
                                "key 224 up"}));
  rig.gesture(GKind::zoom, GesturePhase::ended);
  rig.gesture(GKind::rotate, GesturePhase::began, 5);
  EXPECT_TRUE(rig.take().empty());
  EXPECT_TRUE(log.all().size() == 1u && log.count("input: rotation has no X11 counterpart; not posted") == 1);

  log.clear();
  PenRig dry(InputMode::dryRun);
  dry.swipe(GKind::swipeVertical, {0.5});
  EXPECT_TRUE(dry.take().empty());
  EXPECT_EQ(log.all(), (Events{"input (dry-run, not injected): gesture swipeVertical 0.000 began",
                               "input (dry-run, not injected): gesture swipeVertical 0.000 ended"}));
}

TEST(InputPen, WithoutATabletThePenDrivesThePointerAndSaysSo) {
  vztest::LogLines log;
  PenRig rig(InputMode::inject);
  rig.injector->handle(hostinput::Pen{pen(0, 0, false, 0, false, false, 5)});  // comes into range
  rig.injector->handle(hostinput::Pen{pen(32768, 32768, true, 30000, false, false, 5)});
  EXPECT_EQ(rig.take(), (Events{"move 0 0", "move 0 0", "move 500 400", "button 1 down"}));
  EXPECT_EQ(log.count("input: the pen moves and clicks the pointer only (/dev/uinput: No such device)"), 1);

  // Two lost datagrams come back with the next one's history: three moves, two of them recovered.
  zuzoze::PenDatagram d{8, {65535, 65535, 1000, 0, 0, 0}, 8, {{600, 600, 1000, 0, 0, 0}, {300, 300, 1000, 0, 0, 0}}};
  rig.injector->handle(hostinput::PenDatagram{d});
  EXPECT_EQ(rig.take(), (Events{"move 4 3", "move 9 7", "move 999 799"}));
  rig.summaries.back()();
  EXPECT_EQ(log.count("(2 of them a pen's, lost on the way and brought by a later datagram)", true), 1);

  rig.injector->releasePen();
  EXPECT_EQ(rig.take(), (Events{"move 999 799", "button 1 up"}));
  rig.injector->releasePen();  // nothing left to release
  EXPECT_TRUE(rig.take().empty());
  EXPECT_EQ(log.count("input: the pen", true), 1);  // said once
}

TEST(InputPen, ATabletGetsPressureTiltAndTheEraser) {
  PenRig rig(InputMode::inject, true);
  rig.injector->handle(hostinput::Pen{pen(0, 65535, false, 0, true)});
  rig.injector->handle(hostinput::Pen{pen(0, 65535, true, 65535, true)});
  rig.injector->handle(hostinput::Pen{pen(0, 65535, false, 0, true, true)});
  rig.injector->releasePen();
  auto reports = rig.tablet->take();
  ASSERT_EQ(reports.size(), 5u);  // enter, move, tip down, tip up (the barrel button now down), leave
  platform::PenReport hover{true, true, false, false, 0, 799, 0, 10, -20, 45};
  EXPECT_EQ(reports[0], hover);
  auto touching = hover;
  touching.tip = true;
  touching.pressure = 1;
  EXPECT_EQ(reports[2], touching);
  EXPECT_TRUE(reports[3].barrel && !reports[3].tip);
  EXPECT_FALSE(reports[4].inRange || reports[4].barrel);
  EXPECT_TRUE(rig.take().empty());  // nothing went through the pointer
}

// A Stop ends the grant mid-stroke: neither the pointer nor a tablet gets anything after it.
TEST(InputPen, NothingIsPostedOnceTheGrantEnded) {
  for (bool withTablet : {false, true}) {
    PenRig rig(InputMode::inject, withTablet);
    rig.injector->handle(hostinput::Pen{pen(1000, 1000, true, 30000)});
    EXPECT_FALSE((withTablet ? rig.tablet->take().size() : rig.take().size()) == 0) << withTablet;
    rig.grant->end();
    rig.injector->handle(hostinput::Pen{pen(2000, 2000, true, 30000)});
    rig.injector->handle(hostinput::Pen{pen(2000, 2000, false)});
    rig.injector->releasePen();
    EXPECT_TRUE(rig.take().empty()) << withTablet;
    if (withTablet) {
      EXPECT_TRUE(rig.tablet->take().empty());
    }
  }
}

TEST(InputPen, HeldBackPenActionsAreDescribed) {
  vztest::LogLines log;
  PenRig rig(InputMode::dryRun, true);
  rig.injector->handle(hostinput::Pen{pen(32768, 0, false, 0, true)});
  rig.injector->handle(hostinput::Pen{pen(32768, 0, false, 0, true, true)});
  EXPECT_EQ(log.all(), (Events{"input (dry-run, not injected): pen came (eraser) at (500, 0) pressure=0 tilt=10,-20 "
                               "twist=45",
                               "input (dry-run, not injected): pen right down at (500, 0) pressure=0 tilt=10,-20 "
                               "twist=45 barrel"}));
  EXPECT_TRUE(rig.tablet->take().empty());
}

TEST(InputGesturesX11, SwipesSwitchTheWindowManagersDesktop) {
  vztest::peers::XServer x(800, 600, true);
  if (!x.ready()) GTEST_SKIP() << "Xvfb or openbox is missing";
  auto current = [] { return vztest::run({"xprop", "-root", "_NET_CURRENT_DESKTOP"}); };
  if (vztest::run({"xprop", "-root", "_NET_NUMBER_OF_DESKTOPS"}).find("= 1\n") != std::string::npos)
    GTEST_SKIP() << "the window manager keeps one desktop";
  ASSERT_NE(current().find("= 0"), std::string::npos);
  InputInjector injector(InputMode::inject, {0, 0, 800, 600}, InputInjector::Environment::system(vztest::desktop()));
  for (auto phase : {GesturePhase::began, GesturePhase::changed, GesturePhase::ended})
    injector.handle(hostinput::Gesture{{GKind::swipeHorizontal, -0.4, phase}});
  EXPECT_TRUE(vztest::waitUntil([&] { return current().find("= 1") != std::string::npos; })) << current();
}
