// Privacy covers: the state machine of sessions, holding and the lock against a recording
// stand-in, then real covers over every RandR monitor of a private Xvfb.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <deque>
#include <thread>


#include "tests/app/host/LogLines.h"
#include "app/host/capture/CoverRegistry.h"
#include "app/host/capture/DisplayCaptureSource.h"
#include "app/host/services/ScreenCovers.h"
#include "base/ThreadRole.h"
#include "platform/FakeCoverWindows.h"
#include "tests/support/XClient.h"

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace screen_covers_test {

using namespace vzhost;
using ScreenCovers::Covers;

namespace {

HostDisplay disp(std::uint32_t id, double x, double y, double w, double h) {
  HostDisplay d;
  d.id = id;
  d.frame = {x, y, w, h};
  d.pixelSize = {w, h};
  return d;
}

// Covers whose timers, lock and host state the test drives.
struct Rig {
  std::deque<std::pair<double, std::function<void()>>> timers;
  std::vector<std::function<void(bool)>> locks;  // pending lock requests
  int lockNows = 0;
  bool lockNowAnswer = true;
  bool mainSession = false, arriving = false;
  std::optional<std::uint32_t> virtualID;
  std::vector<HostDisplay> displays{disp(1, 0, 0, 800, 600), disp(2, 800, 0, 1024, 768)};
  std::shared_ptr<platform::FakeCoverWindows::State> state = std::make_shared<platform::FakeCoverWindows::State>();
  std::unique_ptr<Covers> covers;

  explicit Rig(std::function<std::unique_ptr<platform::CoverWindows>()> open = nullptr) {
    ScreenCovers::Environment e;
    e.openCovers = open ? open : [this] { return std::make_unique<platform::FakeCoverWindows>(state); };
    e.displays = [this] { return displays; };
    e.virtualDisplay = [this] { return virtualID; };
    e.hasMainSession = [this] { return mainSession; };
    e.sessionsArriving = [this] { return arriving; };
    e.lock = [this](std::function<void(bool)> done) { locks.push_back(std::move(done)); };
    e.lockNow = [this] { return ++lockNows, lockNowAnswer; };
    e.after = [this](double s, std::function<void()> f) { timers.emplace_back(s, std::move(f)); };
    e.sleep = [](double) {};
    e.catchTermination = false;
    covers = std::make_unique<Covers>(e);
  }
  // Runs the next timer; its delay.
  double tick() {
    auto [delay, f] = std::move(timers.front());
    timers.pop_front();
    f();
    return delay;
  }
  int shown() const {
    int n = 0;
    for (auto& [id, c] : state->covers) n += c.shown;
    return n;
  }
};

}  // namespace

// The covers belong to the main thread: in a development build a call from another thread stops
// the program there, naming the rule and the function, instead of racing the main thread.
TEST(ScreenCoversDeathTest, ACallFromAnotherThreadStopsTheProgram) {
  if (!base::threadChecksOn()) GTEST_SKIP() << "the checks are on in development builds only";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Rig rig;
  EXPECT_DEATH(std::thread([&] { rig.covers->begin(false); }).join(),
               "thread rule broken: main thread only, in .*Covers::begin");
}

TEST(ScreenCovers, LastSessionLocksBeforeTheCoversComeDown) {
  vztest::LogLines log;
  Rig rig;
  rig.covers->begin(false);
  rig.covers->begin(false);
  EXPECT_EQ(rig.shown(), 2);
  EXPECT_EQ(log.count("privacy screen: 2 display(s) covered"), 1);
  EXPECT_EQ(CoverRegistry::covers().size(), 2u);

  rig.covers->end();  // one covered session remains: nothing owed
  EXPECT_FALSE(rig.covers->owed());
  EXPECT_TRUE(rig.timers.empty());
  rig.covers->end();
  EXPECT_TRUE(rig.covers->held() && rig.covers->owed());
  EXPECT_EQ(rig.tick(), 1.5);
  ASSERT_EQ(rig.locks.size(), 1u);
  EXPECT_EQ(rig.shown(), 2);  // still covered while the lock comes up
  rig.locks[0](true);
  EXPECT_FALSE(rig.covers->owed());
  EXPECT_EQ(rig.tick(), 1.0);
  EXPECT_TRUE(rig.state->covers.empty());
  EXPECT_FALSE(rig.covers->held());
  EXPECT_EQ(log.count("privacy screen: 0 display(s) covered"), 1);
  EXPECT_TRUE(CoverRegistry::covers().empty());
}

TEST(ScreenCovers, ANewSessionOrAnArrivingOneHoldsTheLockBack) {
  vztest::LogLines log;
  Rig rig;
  rig.covers->begin(false);
  rig.covers->end();
  rig.arriving = true;
  rig.tick();
  EXPECT_EQ(rig.tick(), 0.1);  // waits in 0.1-second steps while a session is not admitted
  rig.arriving = false;
  rig.covers->begin(false);  // it was admitted with covers
  rig.tick();
  EXPECT_TRUE(rig.locks.empty());
  EXPECT_EQ(log.count("privacy screen: a new session began: this computer is not locked until the last session ends"), 1);
  EXPECT_TRUE(rig.covers->owed());
  EXPECT_EQ(rig.shown(), 2);  // its covers stay

  // That one ends too; a failed lock leaves the lock owed until another session ends.
  rig.covers->end();
  rig.tick();
  rig.locks.back()(false);
  EXPECT_TRUE(rig.covers->owed());
  EXPECT_TRUE(rig.state->covers.empty());
  rig.mainSession = true;  // an uncovered main session
  rig.covers->otherSessionEnded();
  rig.tick();
  EXPECT_EQ(rig.locks.size(), 1u);
  rig.mainSession = false;
  rig.covers->otherSessionEnded();
  rig.tick();
  EXPECT_EQ(rig.locks.size(), 2u);
}

TEST(ScreenCovers, DryRunOnlySaysAndAnEarlierEndingGivesWayToTheLater) {
  vztest::LogLines log;
  Rig rig;
  rig.covers->begin(true);
  rig.covers->end();
  rig.covers->otherSessionEnded();  // a second attempt: the first one gives way
  rig.tick();
  EXPECT_FALSE(rig.state->covers.empty());
  rig.tick();
  EXPECT_TRUE(rig.locks.empty());
  EXPECT_EQ(log.count("privacy screen: the session ended; this computer would be locked now (not with --input dry-run)"), 1);
  EXPECT_FALSE(rig.covers->owed());
  EXPECT_TRUE(rig.state->covers.empty());
}

TEST(ScreenCovers, QuittingLocksOnceAndLeavesTheCovers) {
  vztest::LogLines log;
  Rig idle;
  idle.covers->hostQuitting();
  EXPECT_EQ(idle.lockNows, 0);

  Rig rig;
  rig.covers->begin(false);
  rig.covers->hostQuitting();
  rig.covers->hostQuitting();
  EXPECT_EQ(rig.lockNows, 1);
  EXPECT_EQ(rig.shown(), 2);
  rig.covers->end();  // after quitting: no lock is scheduled
  EXPECT_TRUE(rig.timers.empty());

  Rig dry;
  dry.covers->begin(true);
  dry.covers->hostQuitting();
  EXPECT_EQ(dry.lockNows, 0);
  EXPECT_EQ(log.count("privacy screen: the host is quitting; this computer would be locked now (not with --input dry-run)"), 1);
}

TEST(ScreenCovers, FollowTheDisplaysButNotTheOwnVirtualOne) {
  vztest::LogLines log;
  Rig rig;
  rig.virtualID = 2;
  rig.covers->begin(false);
  EXPECT_EQ(rig.covers->covers().size(), 1u);
  EXPECT_TRUE(rig.covers->covers().count(1));

  rig.displays[0].frame = {0, 0, 1280, 720};
  rig.displays.push_back(disp(3, 0, 720, 640, 480));
  rig.covers->begin(false);  // any rearrangement follows the displays
  EXPECT_EQ(rig.covers->covers().size(), 2u);
  EXPECT_EQ(rig.state->covers.at(rig.covers->covers().at(1)).width, 1280);
  EXPECT_EQ(rig.shown(), 2);
  EXPECT_EQ(log.count("privacy screen: 2 display(s) covered"), 1);

  // Events that arrived meanwhile ask for one more rearrangement.
  rig.state->changed = true;
  rig.displays.pop_back();
  rig.covers->end();
  ASSERT_FALSE(rig.timers.empty());
  EXPECT_EQ(rig.tick(), 0);
  EXPECT_EQ(rig.covers->covers().size(), 1u);
}

TEST(ScreenCovers, ACaptureThatCannotLeaveThemOutTakesTheCoversAway) {
  vztest::LogLines log;
  Rig rig;
  auto source = std::make_shared<DisplayCaptureSource>(7, false, false);
  CoverRegistry::registerSource(source);
  rig.covers->begin(false);
  EXPECT_TRUE(rig.state->covers.empty());
  EXPECT_EQ(log.count("privacy screen: display capture 7 could not leave the covers out", true), 1);
  EXPECT_EQ(log.count("privacy screen: the displays are not covered"), 1);
  CoverRegistry::unregisterSource(source.get());
  EXPECT_FALSE(ScreenCovers::canCover());

  // A capture that starts after the covers went up takes them away as well.
  rig.covers->begin(false);
  EXPECT_EQ(rig.shown(), 2);
  CoverRegistry::registerSource(source);
  rig.covers->sourcesChanged();
  EXPECT_TRUE(rig.state->covers.empty());
  EXPECT_EQ(log.count("privacy screen: the displays are not covered"), 2);
  CoverRegistry::unregisterSource(source.get());
}

namespace {

// The colour the root window shows at a point (the cursor is not drawn).
std::uint32_t pixelAt(vztest::XClient& x, int px, int py) {
  XImage* image = XGetImage(x.display(), DefaultRootWindow(x.display()), px, py, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0xdeadbeef;
  const auto pixel = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xffffff;
  XDestroyImage(image);
  return pixel;
}

void pumpEvents(int ms = 200) {
  vztest::waitUntil([] { return QCoreApplication::processEvents(), false; }, std::chrono::milliseconds(ms));
}

}  // namespace

TEST(ScreenCovers, CoverEveryMonitorOfAnXServerAndStayOnTop) {
  vztest::peers::XServer x(2400, 600, true);
  if (!x.ready()) GTEST_SKIP() << "Xvfb or openbox is missing";
  vztest::run({"xrandr", "--setmonitor", "LEFT", "800/200x600/150+0+0", "screen"});
  vztest::run({"xrandr", "--setmonitor", "RIGHT", "800/200x600/150+800+0", "none"});
  vztest::run({"xsetroot", "-solid", "#336699"});
  vztest::XClient client;
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(pixelAt(client, 1200, 300), 0x336699u);

  vztest::LogLines log;
  Rig rig([] { return platform::CoverWindows::open(); });
  rig.displays = DisplayCatalog::list(0);
  ASSERT_EQ(rig.displays.size(), 2u);
  rig.covers->begin(false);
  ASSERT_EQ(rig.covers->covers().size(), 2u);

  for (auto& d : rig.displays) {
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(client.display(), rig.covers->covers().at(d.id), &a));
    EXPECT_TRUE(a.override_redirect);
    EXPECT_EQ(a.map_state, IsViewable);
    EXPECT_EQ((zuzoze::Rect{double(a.x), double(a.y), double(a.width), double(a.height)}), d.frame);
  }
  EXPECT_TRUE(vztest::waitUntil([&] { return pixelAt(client, 400, 300) == 0 && pixelAt(client, 1200, 300) == 0; }));

  // A window that opens later stays under the covers.
  client.window("late", "Late", 0xff0000, 100, 100, 300, 200);
  EXPECT_TRUE(vztest::waitUntil([&] {
    QCoreApplication::processEvents();
    return pixelAt(client, 250, 200) == 0;
  }));

  // A third monitor in the part of the screen no monitor showed yet gets a cover of its own.
  vztest::run({"xrandr", "--setmonitor", "THIRD", "800/200x600/150+1600+0", "none"});
  rig.displays = DisplayCatalog::list(0);
  EXPECT_TRUE(vztest::waitUntil([&] {
    QCoreApplication::processEvents();
    return rig.covers->covers().size() == 3u;
  }));
  EXPECT_EQ(log.count("privacy screen: 3 display(s) covered"), 1);

  // The session ends: locked, then the covers come down.
  rig.covers->end();
  rig.tick();
  rig.locks.at(0)(true);
  rig.tick();
  EXPECT_TRUE(rig.covers->covers().empty());
  EXPECT_TRUE(vztest::waitUntil([&] { return pixelAt(client, 1200, 300) == 0x336699u; }));
  pumpEvents();
}

// SIGTERM while covered: the lock is taken first, then the process ends by SIGTERM after all.
void coverThenTerminate() {
  ScreenCovers::Environment e;
  auto state = std::make_shared<platform::FakeCoverWindows::State>();
  e.openCovers = [state] { return std::make_unique<platform::FakeCoverWindows>(state); };
  e.displays = [] { return std::vector<HostDisplay>{disp(1, 0, 0, 800, 600)}; };
  e.lockNow = [] { return std::fprintf(stderr, "locked now\n"), true; };
  e.after = [](double, std::function<void()>) {};
  e.sleep = [](double) {};
  Covers covers(e);
  covers.begin(false);
  raise(SIGTERM);
  for (int i = 0; i < 300; ++i) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::exit(0);
}

TEST(ScreenCoversDeathTest, TerminationLocksFirst) {
  EXPECT_EXIT(coverThenTerminate(), testing::KilledBySignal(SIGTERM), "locked now");
}

}  // namespace screen_covers_test
