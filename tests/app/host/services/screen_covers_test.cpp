// Privacy covers: the state machine of sessions, holding and the lock against a recording
// stand-in, then real blanking of the monitors of a private Xorg, whose CRTCs keep gamma ramps.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/app/host/LogLines.h"
#include "app/host/services/ScreenCovers.h"
#include "base/ThreadRole.h"
#include "platform/DesktopScreen.h"
#include "tests/support/FakeMonitorBlanking.h"
#include "platform/PixelBuffer.h"
#include "tests/support/DummyXorg.h"
#include "tests/support/Xlib.h"
#include "tests/support/XClient.h"
#include "tests/support/TestDesktop.h"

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
  std::shared_ptr<platform::FakeMonitorBlanking::State> state = std::make_shared<platform::FakeMonitorBlanking::State>();
  std::unique_ptr<Covers> covers;

  using Opener = std::function<std::unique_ptr<platform::MonitorBlanking>(std::string*)>;
  explicit Rig(Opener open = nullptr) {
    ScreenCovers::Environment e;
    e.openBlanking = open ? open : [this](std::string*) { return std::make_unique<platform::FakeMonitorBlanking>(state); };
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
  int blank() const { return static_cast<int>(state->blank.size()); }
};

// Puts the process's answer to canCover() back to "no" when the test ends, for the tests after it.
struct ForgetTheAnswer {
  ~ForgetTheAnswer() {
    Rig none([](std::string*) { return nullptr; });
    none.covers->checkAtStart();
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
  EXPECT_EQ(rig.blank(), 2);
  EXPECT_EQ(log.count("privacy screen: 2 display(s) covered"), 1);

  rig.covers->end();  // one covered session remains: nothing owed
  EXPECT_FALSE(rig.covers->owed());
  EXPECT_TRUE(rig.timers.empty());
  rig.covers->end();
  EXPECT_TRUE(rig.covers->held() && rig.covers->owed());
  EXPECT_EQ(rig.tick(), 1.5);
  ASSERT_EQ(rig.locks.size(), 1u);
  EXPECT_EQ(rig.blank(), 2);  // still covered while the lock comes up
  rig.locks[0](true);
  EXPECT_FALSE(rig.covers->owed());
  EXPECT_EQ(rig.tick(), 1.0);
  EXPECT_TRUE((rig.blank() == 0));
  EXPECT_FALSE(rig.covers->held());
  EXPECT_EQ(log.count("privacy screen: 0 display(s) covered"), 1);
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
  EXPECT_EQ(rig.blank(), 2);  // its covers stay

  // That one ends too; a failed lock leaves the lock owed until another session ends.
  rig.covers->end();
  rig.tick();
  rig.locks.back()(false);
  EXPECT_TRUE(rig.covers->owed());
  EXPECT_TRUE((rig.blank() == 0));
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
  EXPECT_FALSE((rig.blank() == 0));
  rig.tick();
  EXPECT_TRUE(rig.locks.empty());
  EXPECT_EQ(log.count("privacy screen: the session ended; this computer would be locked now (not with --input dry-run)"), 1);
  EXPECT_FALSE(rig.covers->owed());
  EXPECT_TRUE((rig.blank() == 0));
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
  EXPECT_EQ(rig.blank(), 2);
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
  EXPECT_EQ(rig.covers->covered(), std::vector<std::uint32_t>{1});
  ASSERT_EQ(rig.blank(), 1);
  EXPECT_EQ(rig.state->blank[0].width, 800);

  rig.displays[0].frame = {0, 0, 1280, 720};
  rig.displays.push_back(disp(3, 0, 720, 640, 480));
  rig.covers->begin(false);  // any rearrangement follows the displays
  EXPECT_EQ(rig.covers->covered(), (std::vector<std::uint32_t>{1, 3}));
  ASSERT_EQ(rig.blank(), 2);
  EXPECT_EQ(rig.state->blank[0].width, 1280);
  EXPECT_EQ(log.count("privacy screen: 2 display(s) covered"), 1);

  // Events that arrived meanwhile ask for one more rearrangement.
  rig.state->changed = true;
  rig.displays.pop_back();
  rig.covers->end();
  ASSERT_FALSE(rig.timers.empty());
  EXPECT_EQ(rig.tick(), 0);
  EXPECT_EQ(rig.covers->covered().size(), 1u);
}

// Whether "privacyScreen" is offered is the desktop's answer at start, never assumed; a desktop
// that refuses later leaves the screen uncovered and says so.
TEST(ScreenCovers, TheDesktopDecidesAtStartAndARefusalLeavesTheScreenUncovered) {
  ForgetTheAnswer forget;
  vztest::LogLines log;
  Rig none([](std::string* why) {
    *why = "no way here";
    return nullptr;
  });
  EXPECT_FALSE(none.covers->checkAtStart());
  EXPECT_FALSE(ScreenCovers::canCover());
  EXPECT_EQ(log.count("privacy screen: not offered: no way here"), 1);
  EXPECT_FALSE(none.covers->begin(false));  // a session that asks anyway is not granted covers
  EXPECT_TRUE(none.covers->covered().empty());
  EXPECT_EQ(none.covers->sessions(), 0);
  EXPECT_EQ(log.count("privacy screen: the displays are not covered"), 1);

  // Offered at start, each grant is decided when the session begins.
  Rig rig;
  EXPECT_TRUE(rig.covers->checkAtStart());
  EXPECT_TRUE(ScreenCovers::canCover());
  rig.state->refuses = true;
  EXPECT_FALSE(rig.covers->begin(false));
  EXPECT_TRUE(rig.covers->covered().empty());
  EXPECT_EQ(rig.covers->sessions(), 0);
  EXPECT_EQ(log.count("privacy screen: cannot cover the displays (refused)"), 1);
  EXPECT_EQ(log.count("privacy screen: the displays are not covered"), 2);
  rig.covers->otherSessionEnded();  // that session ends as one without covers: nothing is owed
  EXPECT_TRUE(rig.timers.empty());
  rig.state->refuses = false;
  EXPECT_TRUE(rig.covers->begin(false));
  EXPECT_EQ(rig.blank(), 2);
}

namespace {

void pumpEvents(int ms = 200) {
  vztest::waitUntil([] { return QCoreApplication::processEvents(), false; }, std::chrono::milliseconds(ms));
}

// The colour the host's screen capture reads at a point.
std::uint32_t capturedAt(const std::string& display, int x, int y) {
  auto screen = platform::makeDesktop(display)->screen();
  auto picture = screen ? screen->grab(x, y, 1, 1, 1, 1) : nullptr;
  if (!picture) return 0xdeadbeef;
  const std::uint8_t* p = picture->row(0);
  return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

}  // namespace

// Covered, the monitors' ramps are zero while the capture reads the desktop unchanged; a monitor
// that comes is covered too; at the end the lock is tried while the monitors are still black,
// and only then do the ramps come back as they were.
TEST(ScreenCovers, BlankTheMonitorsOfAnXServerUntilTheLockWasTried) {
  vztest::DummyXorg x;
  if (!x.ready()) GTEST_SKIP() << "Xorg with the dummy driver is missing";
  vztest::run({"xsetroot", "-solid", "#336699"});
  vztest::XClient client;
  ASSERT_TRUE(client.ok());
  auto ramps = [&](unsigned long crtc) { return vztest::gammaRamps(client.display(), crtc); };
  auto black = [&](unsigned long crtc) { return vztest::blackRamps(ramps(crtc)); };
  auto crtcs = vztest::activeCrtcs(client.display());
  ASSERT_EQ(crtcs.size(), 1u);
  const auto first = ramps(crtcs[0]);
  ASSERT_FALSE(vztest::blackRamps(first));

  vztest::TempDir folder;
  ForgetTheAnswer forget;
  vztest::LogLines log;
  Rig rig([&](std::string* why) { return platform::makeDesktop(x.name())->covers(folder.path().string(), why); });
  EXPECT_TRUE(rig.covers->checkAtStart());
  rig.displays = DisplayCatalog::list(0, *vztest::desktop());
  ASSERT_EQ(rig.displays.size(), 1u);
  rig.covers->begin(false);
  EXPECT_TRUE(black(crtcs[0]));
  EXPECT_EQ(capturedAt(x.name(), 500, 400), 0x336699u);
  const auto kept = folder.path() / ("covered-monitors-_" + x.name().substr(1));
  struct stat st {};
  ASSERT_EQ(stat(kept.c_str(), &st), 0) << "the ramps are kept while the monitors are black";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second host that starts meanwhile takes the kept ramps for no leftovers of a dead one, and
  // is not granted covers while these are up.
  {
    Rig second([&](std::string* why) { return platform::makeDesktop(x.name())->covers(folder.path().string(), why); });
    EXPECT_TRUE(second.covers->checkAtStart());
    EXPECT_FALSE(second.covers->begin(false));
    EXPECT_EQ(log.count("privacy screen: cannot cover the displays (another host covers the monitors of this display)"), 1);
  }
  EXPECT_TRUE(black(crtcs[0]));
  EXPECT_TRUE(std::filesystem::exists(kept));

  x.addMonitor();
  rig.displays = DisplayCatalog::list(0, *vztest::desktop());
  ASSERT_EQ(rig.displays.size(), 2u);
  RRCrtc second = 0;
  EXPECT_TRUE(vztest::waitUntil([&] {
    QCoreApplication::processEvents();
    for (auto c : vztest::activeCrtcs(client.display()))
      if (c != crtcs[0] && black(c)) second = c;
    return second != 0;
  })) << "the second monitor goes black";
  EXPECT_EQ(log.count("privacy screen: 2 display(s) covered"), 1);
  EXPECT_EQ(capturedAt(x.name(), 1500, 400), 0x336699u);

  rig.covers->end();
  rig.tick();
  ASSERT_EQ(rig.locks.size(), 1u);
  EXPECT_TRUE(black(crtcs[0]) && black(second));
  rig.locks[0](true);
  EXPECT_TRUE(black(crtcs[0]));
  rig.tick();
  EXPECT_EQ(ramps(crtcs[0]), first);
  EXPECT_FALSE(black(second));
  EXPECT_FALSE(std::filesystem::exists(kept));
  pumpEvents();
}

namespace {

// The processes whose parent this process is (it reaps orphans as a subreaper).
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t p; in >> p;) out.push_back(p);
  }
  return out;
}

}  // namespace

// A host on the blanked display: run by the test below, in a process of its own.
TEST(ScreenCoversHost, DISABLED_BlankAndWait) {
  const char* folder = std::getenv("VZ_COVERS_FOLDER");
  ASSERT_TRUE(folder);
  std::string why;
  auto blanking = platform::makeDesktop(std::getenv("DISPLAY"))->covers(folder, &why);
  ASSERT_TRUE(blanking) << why;
  ASSERT_EQ(blanking->cover({{0, 0, 1 << 15, 1 << 15}}, &why), 1) << why;
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// A host killed while the monitors are black leaves no black screen: its watchdog puts the ramps
// back; and where the watchdog was killed too, the next host puts them back at start.
TEST(ScreenCovers, AKilledHostLeavesNoBlackScreen) {
  vztest::DummyXorg x;
  if (!x.ready()) GTEST_SKIP() << "Xorg with the dummy driver is missing";
  vztest::XClient client;
  ASSERT_TRUE(client.ok());
  auto ramps = [&](unsigned long crtc) { return vztest::gammaRamps(client.display(), crtc); };
  auto black = [&](unsigned long crtc) { return vztest::blackRamps(ramps(crtc)); };
  const RRCrtc crtc = vztest::activeCrtcs(client.display()).at(0);
  const auto first = ramps(crtc);
  vztest::TempDir folder;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Starts a host and waits until the monitor is black; its watchdog.
  auto blankBy = [&](vztest::Process& host) -> pid_t {
    host = vztest::Process({self, "--gtest_also_run_disabled_tests", "--gtest_filter=ScreenCoversHost.DISABLED_BlankAndWait"},
                           {{"VZ_COVERS_FOLDER", folder.path().string()}, {"DISPLAY", x.name()}});
    EXPECT_TRUE(vztest::waitUntil([&] { return black(crtc); })) << "the host blanks the monitor";
    pid_t watchdog = 0;
    vztest::waitUntil([&] {
      for (pid_t p : children())
        if (p != host.pid()) watchdog = p;
      return watchdog != 0;
    });
    return watchdog;
  };

  vztest::Process host;
  const pid_t watchdog = blankBy(host);
  ASSERT_GT(watchdog, 0);
  kill(host.pid(), SIGKILL);
  EXPECT_TRUE(vztest::waitUntil([&] { return ramps(crtc) == first; }))
      << "the watchdog puts the ramps back";
  EXPECT_TRUE(vztest::waitExit(watchdog, std::chrono::seconds(5)).has_value()) << "the watchdog ends";
  host.running();

  vztest::Process second;
  const pid_t secondWatchdog = blankBy(second);
  ASSERT_GT(secondWatchdog, 0);
  kill(secondWatchdog, SIGKILL);
  vztest::waitExit(secondWatchdog, std::chrono::seconds(5));
  kill(second.pid(), SIGKILL);
  second.running();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(black(crtc));
  std::string why;
  auto next = platform::makeDesktop(x.name())->covers(folder.path().string(), &why);
  ASSERT_TRUE(next) << why;
  EXPECT_EQ(next->restoredAtOpen(), 1);
  EXPECT_EQ(ramps(crtc), first);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// SIGTERM while covered: the lock is taken first, then the process ends by SIGTERM after all.
void coverThenTerminate() {
  ScreenCovers::Environment e;
  auto state = std::make_shared<platform::FakeMonitorBlanking::State>();
  e.openBlanking = [state](std::string*) { return std::make_unique<platform::FakeMonitorBlanking>(state); };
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
