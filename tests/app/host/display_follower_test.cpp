// The display follower on its own, with a recording session: switching displays, the list it
// sends, and what a change of the host's displays does to the stream.
#include <gtest/gtest.h>

#include "app/host/session/DisplayFollower.h"
#include "kit/link/FakeLinkSession.h"
#include "platform/FakeX11Input.h"
#include "tests/app/host/LogLines.h"
#include "tests/app/host/SessionRig.h"

using namespace vzhost;
using namespace zuzoze;

namespace {

// A follower over the two displays of the session rig (main 1, side 2) or what `displays`
// holds, recording what it asks of its session.
struct FollowerRig {
  std::vector<HostDisplay> displays = vztest::twoDisplays();
  std::shared_ptr<FakeLinkSession> link = std::make_shared<FakeLinkSession>("Laptop", "device-1");
  std::shared_ptr<platform::FakeX11Input::Log> posted = std::make_shared<platform::FakeX11Input::Log>();
  VideoStream video{link, {}, [] { return 100.0; }};
  std::vector<ControlMessage> sent;
  std::vector<std::string> closed;
  int restarts = 0, regionsForgotten = 0, tasks = 0;
  std::unique_ptr<DisplayFollower> follower;
  StreamSequence sequence{"vz.test"};  // after the follower: it ends first

  explicit FollowerRig(HostOptions options = {}) {
    InputInjector::Environment input;
    input.openInput = [this]() -> std::unique_ptr<platform::X11Input> {
      return std::make_unique<platform::FakeX11Input>(posted);
    };
    input.uptime = [] { return 100.0; };
    input.scheduleSummary = [](std::function<void()>) {};
    auto injector = std::make_shared<InputInjector>(options.inputMode, Rect{0, 0, 1280, 720}, input);
    DisplayFollower::Session s;
    s.send = [this](const ControlMessage& m) { sent.push_back(m); };
    s.restart = [this] { return ++restarts, true; };
    s.close = [this](const std::string& reason) { closed.push_back(reason); };
    s.displaysNegotiated = [] { return true; };
    s.streaming = [] { return true; };
    s.forgetRegion = [this] { ++regionsForgotten; };
    s.ended = [] { return false; };
    s.spawn = [this](std::function<void()>) { ++tasks; };  // counted, not run
    s.prepareDisplay = [](const Viewport&, bool, int) { return std::optional<std::uint32_t>(); };
    s.settleDisplay = [] { return true; };
    s.shownElsewhere = [](std::uint32_t) { return false; };
    DisplayFollower::Environment env;
    env.listDisplays = [this](int) { return displays; };
    env.sleep = [](std::chrono::milliseconds) {};
    env.uptime = [] { return 100.0; };
    follower = std::make_unique<DisplayFollower>(options, env, injector, video, sequence, s);
  }
  std::uint32_t lastCurrent() const { return sent.back().as<DisplayList>().current; }
};

}  // namespace

TEST(DisplayFollower, ASwitchMovesTheStreamOnceAndEveryAnswerIsTheList) {
  vztest::LogLines log;
  FollowerRig rig;
  ASSERT_EQ(rig.follower->chooseDisplay(CaptureSourceKind::display, Viewport{640, 360, 1.0, "window"}, false, 60)->id,
            1u);

  rig.follower->switchDisplay(2, true, false);
  EXPECT_EQ(rig.restarts, 1);
  EXPECT_EQ(rig.regionsForgotten, 1);  // a region of display 1 means nothing on display 2
  EXPECT_EQ(rig.follower->display()->id, 2u);
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.lastCurrent(), 2u);
  EXPECT_EQ(rig.sent.back().as<DisplayList>().displays.size(), 2u);

  // The display already streamed, and one that is not there: no restart, the list again.
  rig.follower->switchDisplay(2, true, false);
  rig.follower->switchDisplay(77, true, false);
  EXPECT_EQ(rig.restarts, 1);
  ASSERT_EQ(rig.sent.size(), 3u);
  EXPECT_EQ(rig.lastCurrent(), 2u);
  EXPECT_EQ(log.count("session: display 77 is not there"), 1);
  EXPECT_EQ(log.count("session: display Side (2)"), 1);
}

TEST(DisplayFollower, ALostDisplayFallsBackToTheMainOneAndALostExtraDisplayEndsTheSession) {
  {
    FollowerRig rig;
    rig.follower->switchDisplay(2, false, false);
    rig.displays.pop_back();  // display 2 goes
    rig.follower->displaysChanged();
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
    rig.follower->displaysChanged();
    EXPECT_EQ(rig.closed, (std::vector<std::string>{"the display is no longer there"}));
    EXPECT_EQ(rig.restarts, 0);
  }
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
