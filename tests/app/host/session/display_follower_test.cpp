// The display follower on its own, with a recording session: switching displays, the list it
// sends, and what a change of the host's displays does to the stream.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "app/host/capture/DisplayCatalog.h"
#include "app/host/services/HostWindows.h"
#include "app/host/session/DisplayFollower.h"
#include "kit/link/FakeLinkSession.h"
#include "platform/FakeDesktopInput.h"
#include "tests/app/host/LogLines.h"
#include "tests/app/host/SessionRig.h"
#include "tests/app/host/XServer.h"
#include "tests/support/TestDesktop.h"

using namespace vzhost;
using namespace zuzoze;
using namespace std::chrono_literals;

namespace {

// A follower over the two displays of the session rig (main 1, side 2) or what `displays`
// holds, recording what it asks of its session. With `followFocus()` its focus task runs, one
// look at the window in use per `poll()`, on the rig's clock.
struct FollowerRig {
  std::vector<HostDisplay> displays = vztest::twoDisplays();
  std::shared_ptr<FakeLinkSession> link = std::make_shared<FakeLinkSession>("Laptop", "device-1");
  std::shared_ptr<platform::FakeDesktopInput::Log> posted = std::make_shared<platform::FakeDesktopInput::Log>();
  VideoStream video{link, {}, [] { return 100.0; }};
  std::vector<ControlMessage> sent;
  std::vector<std::string> closed;
  int restarts = 0, regionsForgotten = 0, tasks = 0;
  std::atomic<double> clock = 100.0;
  bool runTasks = false;
  std::vector<std::thread> threads;
  // The focus task's waits: how many it began, how many the test let end, whether it ended.
  std::mutex gateLock;
  std::condition_variable gate;
  int waits = 0, released = 0;
  std::atomic<bool> taskEnded = false;
  // The session as the follower sees it: it records what is asked and runs no task.
  struct Session final : StreamControl {
    FollowerRig& rig;
    explicit Session(FollowerRig& r) : rig(r) {}
    bool restart() override { return ++rig.restarts, true; }
    bool streaming() override { return true; }
    void forgetRegion() override { ++rig.regionsForgotten; }
    void close(const std::string& reason) override { rig.closed.push_back(reason); }
    bool ended() override { return rig.taskEnded; }
    bool displaysNegotiated() override { return true; }
    void send(const ControlMessage& m) override { rig.sent.push_back(m); }
    void spawn(std::function<void()> work) override {  // counted, run only when following focus
      ++rig.tasks;
      if (rig.runTasks) rig.threads.emplace_back(std::move(work));
    }
  } session{*this};
  struct Host final : DisplayHost {
    std::function<void()> onShownElsewhere;  // main actor
    std::optional<std::uint32_t> prepareDisplay(const Viewport&, bool, int) override { return std::nullopt; }
    bool settleDisplay() override { return true; }
    bool shownElsewhere(std::uint32_t) override {
      if (onShownElsewhere) onShownElsewhere();
      return false;
    }
  };
  std::shared_ptr<Host> host = std::make_shared<Host>();
  std::unique_ptr<DisplayFollower> follower;
  StreamSequence sequence{"vz.test"};  // after the follower: it ends first

  explicit FollowerRig(HostOptions options = {}) {
    InputInjector::Environment input;
    input.openInput = [this]() -> std::unique_ptr<platform::DesktopInput> {
      return std::make_unique<platform::FakeDesktopInput>(posted);
    };
    input.uptime = [] { return 100.0; };
    input.scheduleSummary = [](std::function<void()>) {};
    auto injector = std::make_shared<InputInjector>(options.inputMode, Rect{0, 0, 1280, 720}, input);
    DisplayFollower::Environment env;
    env.listDisplays = [this](int) { return displays; };
    env.sleep = [](std::chrono::milliseconds) {};
    env.uptime = [this] { return clock.load(); };
    env.focusWait = [this](std::chrono::milliseconds) {
      std::unique_lock g(gateLock);
      const int mine = ++waits;
      gate.notify_all();
      gate.wait(g, [&] { return released >= mine; });
    };
    follower = std::make_unique<DisplayFollower>(options, env, injector, video, sequence, session, host);
  }
  ~FollowerRig() {
    {
      std::lock_guard g(gateLock);
      taskEnded = true;
      released = 1 << 30;
    }
    gate.notify_all();
    for (auto& t : threads) t.join();
  }
  // Test displays, whose windows are TestWindows', and a focus task that runs.
  static HostOptions testDisplays() {
    HostOptions options;
    options.testDisplays = 2;
    return options;
  }
  void followFocus() {
    runTasks = true;
    TestWindows::reset();
  }
  // The window `id` of TestWindows takes the focus (its display: 1 has 1 and 2, 2 has 3 and 4).
  void focus(std::uint64_t id) { TestWindows::focus(id, displays); }
  // Lets the focus task take one look at the window in use, after its wait, and waits until it
  // waits again.
  void poll() {
    auto waiting = [this](int n) {
      return vztest::pumpUntil([this, n] {
        std::lock_guard g(gateLock);
        return waits >= n;
      });
    };
    int next;
    {
      std::lock_guard g(gateLock);
      next = released + 1;
    }
    ASSERT_TRUE(waiting(next)) << "the focus task does not wait for its look";
    {
      std::lock_guard g(gateLock);
      released = next;
    }
    gate.notify_all();
    ASSERT_TRUE(waiting(next + 1)) << "the focus task did not come back from its look";
  }
  std::uint32_t lastCurrent() const { return sent.back().as<DisplayList>().current; }
  // Runs `work` on the sequence, where the session runs the follower's changes, while this (the
  // main) thread answers what the follower asks of the main actor.
  void run(std::function<void()> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    sequence.post([work = std::move(work), done] {
      work();
      *done = true;
    });
    ASSERT_TRUE(vztest::pumpUntil([done] { return done->load(); }));
  }
  std::optional<HostDisplay> choose() {
    std::optional<HostDisplay> chosen;
    run([&] {
      chosen = follower->chooseDisplay(CaptureSourceKind::display, Viewport{640, 360, 1.0, "window"}, false, 60);
    });
    return chosen;
  }
};

}  // namespace

TEST(DisplayFollower, ASwitchMovesTheStreamOnceAndEveryAnswerIsTheList) {
  vztest::LogLines log;
  FollowerRig rig;
  ASSERT_EQ(rig.choose()->id, 1u);

  rig.run([&] { rig.follower->switchDisplay(2, true, false); });
  EXPECT_EQ(rig.restarts, 1);
  EXPECT_EQ(rig.regionsForgotten, 1);  // a region of display 1 means nothing on display 2
  EXPECT_EQ(rig.follower->display()->id, 2u);
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.lastCurrent(), 2u);
  EXPECT_EQ(rig.sent.back().as<DisplayList>().displays.size(), 2u);

  // The display already streamed, and one that is not there: no restart, the list again.
  rig.run([&] { rig.follower->switchDisplay(2, true, false); });
  rig.run([&] { rig.follower->switchDisplay(77, true, false); });
  EXPECT_EQ(rig.restarts, 1);
  ASSERT_EQ(rig.sent.size(), 3u);
  EXPECT_EQ(rig.lastCurrent(), 2u);
  EXPECT_EQ(log.count("session: display 77 is not there"), 1);
  EXPECT_EQ(log.count("session: display Side (2)"), 1);
}

TEST(DisplayFollower, ALostDisplayFallsBackToTheMainOneAndALostExtraDisplayEndsTheSession) {
  {
    FollowerRig rig;
    rig.run([&] { rig.follower->switchDisplay(2, false, false); });
    rig.displays.pop_back();  // display 2 goes
    rig.run([&] { rig.follower->displaysChanged(); });
    EXPECT_EQ(rig.restarts, 2);
    EXPECT_EQ(rig.regionsForgotten, 2);
    EXPECT_FALSE(rig.follower->display());  // the next choice takes the main display
    EXPECT_EQ(rig.lastCurrent(), 1u);
    EXPECT_TRUE(rig.closed.empty());
  }
  {
    FollowerRig rig;
    rig.follower->setExtraDisplay(2);
    rig.displays.pop_back();
    rig.run([&] { rig.follower->displaysChanged(); });
    EXPECT_EQ(rig.closed, (std::vector<std::string>{"the display is no longer there"}));
    EXPECT_EQ(rig.restarts, 0);
  }
}

// A stream started while the desktop listed no display (a Wayland share being made again) has
// none chosen: once displays are listed, the stream is made anew on one, at its size, and a
// later change of that display is followed.
TEST(DisplayFollower, AStreamStartedWithNoDisplayListedIsMadeAnewOnceOneIs) {
  vztest::LogLines log;
  FollowerRig rig;
  const auto listed = rig.displays;
  rig.displays.clear();
  EXPECT_FALSE(rig.choose());
  rig.displays = {listed.front()};
  rig.displays.front().frame = Rect{0, 0, 1080, 1920};
  rig.run([&] { rig.follower->displaysChanged(); });
  EXPECT_EQ(rig.restarts, 1);
  ASSERT_TRUE(rig.choose());
  rig.displays.front().frame = Rect{0, 0, 1920, 1080};
  rig.run([&] { rig.follower->displaysChanged(); });
  EXPECT_EQ(rig.restarts, 2);
  EXPECT_EQ(log.count("session: the streamed display is now 1920x1080 at 0,0; restarting the stream"), 1);
}

// The capture sees its display change size before any look at the displays would (here one an
// hour): the stream is made anew at the new shape at once, measured from the capture's report.
TEST(DisplayFollower, AChangeTheCaptureSeesReachesTheStreamAtOnce) {
  std::mutex lock;  // the displays and the source, asked from the session's threads
  auto displays = vztest::twoDisplays();
  std::shared_ptr<vztest::FakeDisplaySource> source;
  vztest::Rig rig({}, CaptureSourceKind::display, [&](vztest::SessionEnv& env) {
    env.listDisplays = [&](int) {
      std::lock_guard g(lock);
      return displays;
    };
    env.displaySource = [&](std::uint32_t, bool, bool) -> std::shared_ptr<CaptureSource> {
      std::lock_guard g(lock);
      const auto& main = displays.front();
      return source = std::make_shared<vztest::FakeDisplaySource>(main.frame, main.pixelSize);
    };
    env.displayPoll = std::chrono::hours(1);
  });
  rig.send(ControlMessage::hello(
      ClientHello(1, "Laptop", Viewport{1280, 720, 1.0, "window"}, {"hevc"}, {"displays"}, "linux")));
  ASSERT_TRUE(rig.waitSent(ControlMessage::Kind::welcome));
  for (const Size size : {Size{1024, 768}, Size{1920, 1080}}) {
    std::shared_ptr<vztest::FakeDisplaySource> capture;
    {
      std::lock_guard g(lock);
      displays.front().frame = Rect{0, 0, size.width, size.height};
      displays.front().pixelSize = size;
      capture = source;
    }
    // The regular look is an hour away: a stream of the new size can only come from the report.
    capture->reportDisplayChange();
    double shown = 0;
    EXPECT_TRUE(vztest::pumpUntil([&] {
      const auto streams = rig.sentOf(ControlMessage::Kind::streamChanged);
      shown = streams.empty() ? 0 : streams.back().as<StreamDescription>().desktopWidth;
      return shown == size.width;
    }, 10s)) << "the stream shows a desktop " << shown << " wide, not " << size.width;
  }
}

// The user clicks a window on the streamed display 1, taking the focus from one on display 2,
// and picks display 2 in the client before the change is confirmed: the change does not take
// the stream back. A change of the focus after the pick is followed again.
TEST(DisplayFollower, TheClientsPickIsNotTakenBackByAFocusChangeBegunBeforeIt) {
  vztest::LogLines log;
  FollowerRig rig(FollowerRig::testDisplays());
  rig.followFocus();
  ASSERT_EQ(rig.choose()->id, 1u);
  rig.focus(3);
  rig.follower->noteInput();  // a key: following starts, from window 3
  rig.poll();
  rig.clock = 100.5;
  rig.follower->noteInput();  // the click on window 2
  rig.focus(2);
  rig.poll();  // seen once
  rig.run([&] { rig.follower->switchDisplay(2, true, false); });
  ASSERT_EQ(rig.restarts, 1);
  rig.clock = 100.65;
  rig.poll();  // seen again: confirmed
  rig.clock = 100.8;
  rig.poll();
  EXPECT_EQ(rig.restarts, 1);
  EXPECT_EQ(rig.follower->display()->id, 2u);
  EXPECT_EQ(log.count("following the window in use", true), 0);

  rig.clock = 101.0;
  rig.follower->noteInput();  // a key on display 2 brings window 1 forward
  rig.poll();
  rig.focus(1);
  rig.poll();
  rig.poll();
  EXPECT_EQ(rig.restarts, 2);
  EXPECT_EQ(rig.follower->display()->id, 1u);
  EXPECT_EQ(log.count("session: display Main (1), following the window in use"), 1);
}

// The focus task decides to follow a change to display 2 while the client's pick of display 3
// is about to run: the pick, ahead of it on the sequence, wins.
TEST(DisplayFollower, AFocusSwitchQueuedBehindTheClientsPickIsDropped) {
  vztest::LogLines log;
  FollowerRig rig(FollowerRig::testDisplays());
  rig.displays.push_back(HostDisplay{3, "Third", {2080, 0, 800, 600}, false, {800, 600}});
  rig.followFocus();
  ASSERT_EQ(rig.choose()->id, 1u);
  rig.follower->noteInput();  // from window 1, on display 1
  rig.poll();
  rig.focus(3);  // on display 2
  rig.poll();
  rig.host->onShownElsewhere = [&] { rig.sequence.post([&] { rig.follower->switchDisplay(3, true, false); }); };
  rig.poll();
  EXPECT_EQ(rig.follower->display()->id, 3u);
  EXPECT_EQ(rig.restarts, 1);
  EXPECT_EQ(log.count("following the window in use", true), 0);
}

TEST(DisplayFollower, KeysStartFocusFollowingOnlyInAMainSessionThatFollows) {
  struct Case {
    bool extra, noFollowFocus;
    int tasks;
  } cases[] = {{false, false, 1}, {true, false, 0}, {false, true, 0}};
  for (const auto& c : cases) {
    HostOptions options;
    options.noFollowFocus = c.noFollowFocus;
    FollowerRig rig(options);
    if (c.extra) rig.follower->setExtraDisplay(2);
    rig.follower->noteInput();
    rig.follower->noteInput();  // one task at a time
    EXPECT_EQ(rig.tasks, c.tasks) << c.extra << c.noFollowFocus;
  }
}

// A session streams a real display that is moved and resized ten times in a row: it follows
// every change, with a stream of the new shape and the pointer on the new rectangle.
TEST(DisplayFollower, EveryMoveAndResizeOfTheStreamedDisplayIsFollowed) {
  vztest::hostx::XServer x("1920x1080x24");
  if (!x.ready()) GTEST_SKIP() << "Xvfb unavailable";
  // The server replaces no monitor: it is taken away and set anew by one command, so that no
  // look at the displays comes in between.
  auto place = [&](int w, int h, int left, int top, bool again = true) {
    x.run(std::string("xrandr ") + (again ? "--delmonitor SIDE " : "") + "--setmonitor SIDE " + std::to_string(w) +
          "/200x" + std::to_string(h) + "/150+" + std::to_string(left) + "+" + std::to_string(top) + " none");
  };
  place(800, 600, 0, 0, false);
  HostOptions options;
  for (const auto& d : DisplayCatalog::list(0, *vztest::desktop()))
    if (d.name == "SIDE") options.displayID = d.id;
  ASSERT_TRUE(options.displayID);
  vztest::Rig rig(options, CaptureSourceKind::display, [](vztest::SessionEnv& env) {
    env.listDisplays = nullptr;  // the system's, as is the display source
    env.displayPoll = 100ms;
  });
  rig.send(ControlMessage::hello(
      ClientHello(1, "Laptop", Viewport{640, 360, 1.0, "window"}, {"hevc"}, {"displays"}, "linux")));
  ASSERT_TRUE(rig.waitSent(ControlMessage::Kind::welcome));

  std::uint16_t sequence = 0;
  // Where the stream's top-left and bottom-right corners put the pointer.
  auto corners = [&] {
    std::vector<std::string> moves;
    for (std::uint16_t at : {std::uint16_t(0), std::uint16_t(65535)})
      rig.link->deliver(LinkEvent::datagram(Datagram{++sequence, datagram::PointerAbsolute{NormalizedPoint{at, at}}}.encoded()));
    rig.settle();
    for (auto& e : rig.posted->take())
      if (e.rfind("move ", 0) == 0) moves.push_back(e);
    return moves;
  };
  const struct {
    int w, h, x, y;
  } places[] = {{800, 600, 100, 50},   {640, 480, 100, 50},   {640, 480, 900, 300}, {1024, 768, 880, 300},
                {1024, 768, 0, 0},     {800, 600, 0, 0},      {800, 600, 1100, 400}, {720, 400, 1100, 400},
                {720, 400, 200, 600},  {960, 540, 200, 500}};
  for (const auto& p : places) {
    place(p.w, p.h, p.x, p.y);
    const std::vector<std::string> wanted{
        "move " + std::to_string(p.x) + " " + std::to_string(p.y),
        "move " + std::to_string(p.x + p.w - 1) + " " + std::to_string(p.y + p.h - 1)};
    std::vector<std::string> seen;
    std::optional<StreamDescription> stream;
    auto followed = [&] {
      const auto streams = rig.sentOf(ControlMessage::Kind::streamChanged);
      if (!streams.empty()) stream = streams.back().as<StreamDescription>();
      return (seen = corners()) == wanted && stream && stream->desktopWidth == p.w && stream->desktopHeight == p.h;
    };
    EXPECT_TRUE(vztest::pumpUntil(followed, 10s)) << p.w << "x" << p.h << "+" << p.x << "+" << p.y << ": pointer "
                                          << ::testing::PrintToString(seen) << ", stream of "
                                          << (stream ? stream->desktopWidth : 0) << "x"
                                          << (stream ? stream->desktopHeight : 0);
  }
}
