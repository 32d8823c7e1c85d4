// The input injector's rules against a recording stand-in for the X server, then real posting
// into a private Xvfb, read back by xev and xdotool.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "tests/app/host/LogLines.h"
#include "tests/app/host/XServer.h"
#include "app/host/input/InputInjector.h"
#include "app/host/input/InputWorker.h"
#include "base/ThreadRole.h"
#include "platform/FakeDesktopInput.h"
#include "tests/support/FakeScreenPermission.h"
#include "tests/support/Wait.h"
#include "tests/support/TestDesktop.h"

using namespace vzhost;
using zuzoze::KeyModifiers;
using zuzoze::MouseButton;
using zuzoze::NormalizedPoint;
using zuzoze::Point;
using zuzoze::Rect;
using Events = std::vector<std::string>;

namespace {

// An injector on a recording "X server" whose trust and clock the test controls.
struct Rig {
  std::shared_ptr<platform::FakeDesktopInput::Log> posted = std::make_shared<platform::FakeDesktopInput::Log>();
  bool trusted = true;
  int opens = 0;
  double clock = 100;
  std::vector<std::function<void()>> summaries;
  std::unique_ptr<InputInjector> injector;

  explicit Rig(InputMode mode, Rect desktop = {0, 0, 1000, 800}, bool trust = true,
               std::shared_ptr<platform::ScreenPermission> grant = nullptr)
      : trusted(trust) {
    posted->pointer = {10, 20};
    InputInjector::Environment env;
    env.grant = std::move(grant);
    env.openInput = [this]() -> std::unique_ptr<platform::DesktopInput> {
      ++opens;
      return trusted ? std::make_unique<platform::FakeDesktopInput>(posted) : nullptr;
    };
    env.uptime = [this] { return clock; };
    env.scheduleSummary = [this](std::function<void()> f) { summaries.push_back(std::move(f)); };
    injector = std::make_unique<InputInjector>(mode, desktop, env);
    posted->take();
  }
  void handle(const HostInputEvent& e) { injector->handle(e); }
  Events take() { return posted->take(); }
};

hostinput::Button button(MouseButton b, bool down, KeyModifiers mods = {}) { return {{b, down, 1, mods}}; }
hostinput::Key key(int usage, bool down, KeyModifiers mods = {}) { return {{usage, down, mods}}; }

}  // namespace

// Driven by hand the injector checks nothing; handed to a worker, its inputs run on the worker's
// thread, and one from any other stops a development build.
TEST(InputInjectorDeathTest, OnceHandedToAWorkerItsInputsComeOnlyFromThere) {
  if (!base::threadChecksOn()) GTEST_SKIP() << "the checks are on in development builds only";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Rig rig(InputMode::inject);
  rig.handle(key(4, true));
  rig.injector->releasePen();
  InputWorker worker(*rig.injector);
  rig.injector->runsOn(worker);
  worker.handle(key(4, false));
  worker.post([&] { rig.injector->releasePen(); });
  Events posted;
  EXPECT_TRUE(vztest::waitUntil([&] {
    for (auto& e : rig.take()) posted.push_back(e);
    return posted.size() >= 2;
  }));
  EXPECT_EQ(posted, (Events{"key 4 down", "key 4 up"}));
  EXPECT_DEATH(rig.handle(key(5, true)), "thread rule broken: on its sequence only, in .*InputInjector::handle");
  EXPECT_DEATH(rig.injector->releasePen(), "thread rule broken: on its sequence only, in .*InputInjector::releasePen");
}

TEST(InputInjector, StartsAtTheRealPointerOrTheDesktopCentre) {
  Rig trusted(InputMode::inject);
  EXPECT_EQ(trusted.injector->position(), (Point{10, 20}));
  Rig untrusted(InputMode::inject, {0, 0, 1000, 800}, false);
  EXPECT_EQ(untrusted.injector->position(), (Point{500, 400}));
}

TEST(InputInjector, RelativeMotionStaysOnTheDesktopOrEntersAFollowDisplay) {
  Rig rig(InputMode::inject);
  std::vector<Point> left;
  rig.injector->setOnPointerLeftDesktop([&](Point p) { left.push_back(p); });

  // No follow displays: clamped to the last pixel, never on maxX or maxY.
  rig.handle(hostinput::Move{5000, 5000});
  EXPECT_EQ(rig.injector->position(), (Point{999, 799}));
  EXPECT_EQ(rig.take(), (Events{"move 999 799"}));

  // A display to the right, shorter than the desktop.
  rig.injector->setFollowDisplays({{0, 0, 1000, 800}, {1000, 0, 800, 600}});
  rig.handle(hostinput::Move{-499, -499});  // to (500, 300)
  rig.handle(hostinput::Move{600.5, 0});    // into the other display, kept unclamped
  EXPECT_EQ(rig.injector->position(), (Point{1100.5, 300}));
  EXPECT_EQ(left, (std::vector<Point>{{1100.5, 300}}));
  EXPECT_EQ(rig.take().back(), "move 1100 300");

  // Into the empty space below that display: clamped into the desktop, no callback.
  rig.handle(hostinput::Move{-600.5, 0});
  rig.handle(hostinput::Move{600, 400});  // (1100, 700) is on no display
  EXPECT_EQ(rig.injector->position(), (Point{999, 700}));
  EXPECT_EQ(left.size(), 1u);
}

TEST(InputInjector, RawMotionMovesAcrossFollowDisplaysWithoutTheCallback) {
  Rig rig(InputMode::inject);
  int calls = 0;
  rig.injector->setOnPointerLeftDesktop([&](Point) { ++calls; });
  rig.handle(hostinput::MouseMotion{-5000, 0});
  EXPECT_EQ(rig.injector->position(), (Point{0, 20}));

  rig.injector->setFollowDisplays({{0, 0, 1000, 800}, {1000, 0, 800, 600}});
  rig.handle(hostinput::MouseMotion{1200, 0});  // (1200, 20): on the second display
  EXPECT_EQ(rig.injector->position(), (Point{1200, 20}));
  rig.handle(hostinput::MouseMotion{0, 900});  // off every display: clamped into the one it was on
  EXPECT_EQ(rig.injector->position(), (Point{1200, 599}));
  EXPECT_EQ(calls, 0);
}

TEST(InputInjector, AbsolutePointsCoverTheDesktopUpToItsLastPixel) {
  Rig rig(InputMode::inject, {100, 50, 1000, 800});
  rig.handle(hostinput::MoveTo{{0, 0}});
  EXPECT_EQ(rig.injector->position(), (Point{100, 50}));
  rig.handle(hostinput::MoveTo{{65535, 65535}});
  EXPECT_EQ(rig.injector->position(), (Point{1099, 849}));
  EXPECT_EQ(rig.take(), (Events{"move 100 50", "move 1099 849"}));
  // A display with two pixels a point: its last pixel is half a point from its edge, and a
  // relative move past the edge stops there too.
  rig.injector->setDesktop({0, 0, 1440, 900}, zuzoze::Size{2880, 1800});
  rig.handle(hostinput::MoveTo{{65535, 65535}});
  EXPECT_EQ(rig.injector->position(), (Point{1439.5, 899.5}));
  rig.handle(hostinput::Move{-0.5, 0});
  rig.handle(hostinput::Move{40, 40});
  EXPECT_EQ(rig.injector->position(), (Point{1439.5, 899.5}));
}

TEST(InputInjector, ScrollAndWheelCarryTheirRemainders) {
  Rig rig(InputMode::inject);
  // Pixels: 49.6 + 0.4 is 50 whole pixels, one step up; the fraction carried over.
  rig.handle(hostinput::Scroll{0, 49.6});
  EXPECT_TRUE(rig.take().empty());
  rig.handle(hostinput::Scroll{0, 0.4});
  EXPECT_EQ(rig.take(), (Events{"button 4 down", "button 4 up"}));
  rig.handle(hostinput::Scroll{-100, 0});  // two steps: positive dx is the left side
  EXPECT_EQ(rig.take(), (Events{"button 7 down", "button 7 up", "button 7 down", "button 7 up"}));

  // Half a notch twice makes one line.
  rig.handle(hostinput::Wheel{0, 60});
  EXPECT_TRUE(rig.take().empty());
  rig.handle(hostinput::Wheel{0, 60});
  EXPECT_EQ(rig.take(), (Events{"button 4 down", "button 4 up"}));
  rig.handle(hostinput::Wheel{120, -120});
  EXPECT_EQ(rig.take(), (Events{"button 5 down", "button 5 up", "button 7 down", "button 7 up"}));
}

TEST(InputInjector, ModesDecideWhatIsPostedAndLogged) {
  struct Case {
    InputMode mode;
    bool trusted;
    std::string name;
    bool injects, moves, acts;
    std::string reason;
  };
  const Case cases[] = {
      {InputMode::inject, true, "inject", true, true, true, ""},
      {InputMode::inject, false, "untrusted", false, false, false, "remote input is not granted"},
      {InputMode::moveOnly, true, "move-only", false, true, false, "move-only"},
      {InputMode::moveOnly, false, "untrusted", false, false, false, "move-only"},
      {InputMode::dryRun, true, "dry-run", false, false, false, "dry-run"},
      {InputMode::dryRun, false, "dry-run", false, false, false, "dry-run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.trusted ? " trusted" : " untrusted"));
    vztest::LogLines log;
    Rig rig(c.mode, {0, 0, 1000, 800}, c.trusted);
    EXPECT_EQ(rig.injector->effectiveModeName(), c.name);
    EXPECT_EQ(rig.injector->injects(), c.injects);

    rig.handle(hostinput::MoveTo{{32768, 32768}});
    EXPECT_EQ(rig.take().size(), c.moves ? 1u : 0u);

    rig.handle(button(MouseButton::left, true, KeyModifiers::shift));
    rig.handle(key(4, true, KeyModifiers::control));
    rig.handle(hostinput::Text{"hunter2"});
    rig.handle(hostinput::Scroll{0, 100, zuzoze::ScrollPhase::began, zuzoze::MomentumPhase::none});
    rig.handle(hostinput::Wheel{0, 120});
    const auto posted = rig.take();
    EXPECT_EQ(posted.empty(), !c.acts);
    // A press still counts as held, so later moves are drags.
    EXPECT_EQ(rig.injector->takePressedButtons(), (std::set<MouseButton>{MouseButton::left}));

    const auto lines = log.all();
    if (c.acts) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    const std::string prefix = "input (" + c.reason + ", not injected): ";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         prefix + "button left down clicks=1 mods=⇧ at (500, 400)",
                         prefix + "key a (usage 0x4) down mods=⌃",
                         prefix + "text (7 characters)",
                         prefix + "scroll dx=0.0 dy=100.0 phase=began momentum=none",
                         prefix + "wheel dx=0 dy=120 (120ths of a notch)",
                     }));
    for (const auto& l : lines) EXPECT_EQ(l.find("hunter2"), std::string::npos);
  }
}

// A desktop that takes no remote input (sway's portal has none) refuses nothing: each session
// says so once, at its first input, and logs none of its inputs; dry-run asked for is still said
// at each action, as elsewhere.
TEST(InputInjector, AViewOnlyDesktopIsSaidOnceASessionNotAtEachInput) {
  const std::string once =
      "input: this desktop takes no remote input: the client's keys, clicks and moves are not injected (said once a "
      "session)";
  auto grant = std::make_shared<platform::FakeScreenPermission>(
      platform::FakeScreenPermission::Settings{.injects = false, .offersInput = false, .revocable = true});
  for (const auto mode : {InputMode::inject, InputMode::moveOnly}) {
    vztest::LogLines log;
    for (int session = 0; session < 2; ++session) {
      Rig rig(mode, {0, 0, 1000, 800}, true, grant);
      rig.injector->warpPointer({100, 100});  // the host's own move, no client's input
      EXPECT_TRUE(log.all().size() == std::size_t(session)) << "said before any input";
      for (int usage = 4; usage < 12; ++usage) {
        rig.handle(key(usage, true));
        rig.handle(key(usage, false));
      }
      rig.handle(hostinput::MoveTo{{32768, 32768}});
      rig.handle(button(MouseButton::left, true));
      rig.handle(hostinput::Wheel{0, 120});
      for (auto& summary : std::exchange(rig.summaries, {})) summary();
      EXPECT_TRUE(rig.take().empty());
    }
    EXPECT_EQ(log.all(), (std::vector<std::string>{once, once}));
  }
  vztest::LogLines log;
  Rig dry(InputMode::dryRun, {0, 0, 1000, 800}, true, grant);
  dry.handle(key(4, true));
  dry.handle(key(4, false));
  EXPECT_EQ(log.all().size(), 2u);
}

TEST(InputInjector, ModifiersAreHeldOnlyWhereTheServerDoesNotHoldThem) {
  Rig rig(InputMode::inject);
  rig.handle(key(6, true, KeyModifiers::control | KeyModifiers::shift));  // Control+Shift+C
  rig.handle(key(6, false, KeyModifiers::control | KeyModifiers::shift));
  EXPECT_EQ(rig.take(), (Events{"key 224 down", "key 225 down", "key 6 down", "key 225 up", "key 224 up", "key 6 up"}));

  // The client's own Control key is already down: only the key itself.
  rig.handle(key(228, true, KeyModifiers::control));
  rig.handle(key(6, true, KeyModifiers::control));
  EXPECT_EQ(rig.take(), (Events{"key 228 down", "key 6 down"}));

  rig.handle(button(MouseButton::right, true, KeyModifiers::command));
  EXPECT_EQ(rig.take(), (Events{"key 227 down", "move 10 20", "button 3 down", "key 227 up"}));
}

TEST(InputInjector, KeysWithoutAKeyAreLoggedAndSkipped) {
  vztest::LogLines log;
  Rig rig(InputMode::inject);
  rig.handle(key(130, true));  // Locking Caps Lock: no X11 key
  rig.handle(key(70, true));   // Print Screen
  rig.handle(key(83, true));   // Num Lock
  EXPECT_EQ(rig.take(), (Events{"key 70 down", "key 83 down"}));
  EXPECT_EQ(log.all(), (std::vector<std::string>{"input: no key for usage 0x82"}));
}

TEST(InputInjector, TextRunsNeverSplitACharacter) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  struct Case {
    std::string text;
    std::vector<std::size_t> runLengths;  // in code points
  };
  const Case cases[] = {
      {"", {}},
      {std::string(45, 'x'), {20, 20, 5}},
      {std::string(19, 'x') + emoji + "y", {19, 2}},  // the pair does not fit in the first run
      {std::string(18, 'x') + emoji + "y", {19, 1}},
      {"\xC3\xA9\xE2\x82\xAC", {2}},                  // é €
  };
  for (const auto& c : cases) {
    auto runs = InputInjector::textRuns(c.text);
    std::vector<std::size_t> lengths;
    for (auto& r : runs) lengths.push_back(r.size());
    EXPECT_EQ(lengths, c.runLengths) << c.text;
  }
  EXPECT_EQ(InputInjector::textRuns(std::string(19, 'x') + emoji)[1], std::u32string(1, U'\U0001F600'));
  // Broken, overlong and surrogate encodings become U+FFFD, the rest stays.
  EXPECT_EQ(InputInjector::textRuns("a\xC3(\xC0\xAF\xED\xA0\x80z")[0],
            (std::u32string{U'a', 0xfffd, U'(', 0xfffd, 0xfffd, 0xfffd, 0xfffd, 0xfffd, U'z'}));

  Rig rig(InputMode::inject);
  rig.handle(hostinput::Text{std::string(45, 'x')});
  EXPECT_EQ(rig.take(), (Events{"type " + std::string(20, 'x'), "type " + std::string(20, 'x'), "type xxxxx"}));
}

TEST(InputInjector, MovesAreSummarisedNotLoggedOneByOne) {
  vztest::LogLines log;
  Rig rig(InputMode::dryRun);
  for (int i = 0; i < 3; ++i) rig.handle(hostinput::Move{10, 0});
  EXPECT_TRUE(log.all().empty());
  ASSERT_EQ(rig.summaries.size(), 1u);  // one summary scheduled for the burst
  rig.summaries[0]();
  EXPECT_EQ(log.all(), (std::vector<std::string>{"input (dry-run, not injected): 3 pointer move(s), now at (40, 20)"}));
  rig.handle(hostinput::Move{1, 0});
  EXPECT_EQ(rig.summaries.size(), 2u);
}

// What the desktop refused is never reported as injected: the summary counts it, with the
// desktop's reason the first time only; without refusals the summary is as before.
TEST(InputInjector, RefusedInputIsCountedWithItsReasonOnceNeverAsInjected) {
  vztest::LogLines log;
  Rig rig(InputMode::inject);
  std::vector<std::string> told;  // for the client's user
  rig.injector->setOnInputRefused([&](const std::string& why) { told.push_back(why); });
  for (int i = 0; i < 3; ++i) rig.handle(hostinput::MoveTo{NormalizedPoint::fromFractions(0.9, 0.9)});
  rig.posted->refused = 3, rig.posted->refusedWhy = "NotifyPointerMotionAbsolute: Invalid position";
  for (int burst = 0; burst < 2; ++burst) {
    ASSERT_EQ(rig.summaries.size(), std::size_t(burst + 1));
    rig.summaries.back()();
    rig.handle(hostinput::MoveTo{NormalizedPoint::fromFractions(0.1, 0.1)});
    rig.posted->refused = 1;
  }
  rig.posted->refused = 0;
  rig.summaries.back()();
  EXPECT_EQ(log.all(),
            (std::vector<std::string>{"input (injected): 3 pointer move(s) sent; the desktop refused 3 input(s), not "
                                      "injected (NotifyPointerMotionAbsolute: Invalid position)",
                                      "input (injected): 1 pointer move(s) sent; the desktop refused 1 input(s), not "
                                      "injected",
                                      "input (injected): 1 pointer move(s), now at (100, 80)"}));
  EXPECT_EQ(told, std::vector<std::string>{"NotifyPointerMotionAbsolute: Invalid position"}) << "told once";
}

// A call the desktop did not answer in time may have landed: it is counted apart from the
// refusals, never as one, with the call named the first time.
TEST(InputInjector, InputLeftUnansweredIsNoRefusal) {
  vztest::LogLines log;
  Rig rig(InputMode::inject);
  rig.handle(hostinput::MoveTo{NormalizedPoint::fromFractions(0.9, 0.9)});
  rig.posted->unanswered = 1, rig.posted->unansweredWhy = "NotifyPointerMotion: no answer within 1000 ms";
  rig.summaries.back()();
  rig.handle(hostinput::MoveTo{NormalizedPoint::fromFractions(0.1, 0.1)});
  rig.posted->unanswered = 2, rig.posted->refused = 1, rig.posted->refusedWhy = "NotifyPointerButton: Invalid";
  rig.summaries.back()();
  EXPECT_EQ(log.all(), (std::vector<std::string>{
                           "input (injected): 1 pointer move(s) sent; 1 input(s) got no answer from the desktop in "
                           "time and may have landed (NotifyPointerMotion: no answer within 1000 ms)",
                           "input (injected): 1 pointer move(s) sent; the desktop refused 1 input(s), not injected "
                           "(NotifyPointerButton: Invalid); 2 input(s) got no answer from the desktop in time and may "
                           "have landed"}));
}

// Keys left unanswered are said as they happen, each call counted, not with the next pointer
// moves (which may never come).
TEST(InputInjector, KeysLeftUnansweredAreSaidAtOnceEachCounted) {
  vztest::LogLines log;
  Rig rig(InputMode::inject);
  rig.posted->unanswered = 2, rig.posted->unansweredWhy = "NotifyKeyboardKeycode: no answer within 1000 ms";
  rig.handle(key(4, true));
  rig.posted->unanswered = 1;
  rig.handle(hostinput::Text{"b"});
  rig.handle(key(4, false));
  EXPECT_TRUE(rig.summaries.empty());
  EXPECT_EQ(log.all(), (std::vector<std::string>{
                           "input (injected): key a down sent; 2 input(s) got no answer from the desktop in time and "
                           "may have landed (NotifyKeyboardKeycode: no answer within 1000 ms)",
                           "input (injected): text sent; 1 input(s) got no answer from the desktop in time and may "
                           "have landed"}));
}

// Text the desktop's layout could not check is said once, however much is typed.
TEST(InputInjector, TextTypedWithoutALayoutIsSaidOnce) {
  vztest::LogLines log;
  Rig rig(InputMode::inject);
  rig.posted->unchecked = true;
  rig.handle(hostinput::Text{"a\u20ac"});
  rig.handle(hostinput::Text{"b"});
  EXPECT_EQ(log.count("input: the desktop's keyboard layout could not be read", true), 1);
}

TEST(InputInjector, TrustIsAskedAtMostOnceASecond) {
  Rig rig(InputMode::inject, {0, 0, 1000, 800}, false);
  const int opens = rig.opens;
  rig.handle(key(4, true));
  rig.handle(key(4, false));
  EXPECT_EQ(rig.opens, opens);
  rig.trusted = true;
  rig.clock += 0.5;
  EXPECT_EQ(rig.injector->effectiveModeName(), "untrusted");
  rig.clock += 0.6;
  EXPECT_EQ(rig.injector->effectiveModeName(), "inject");
  rig.handle(key(4, true));
  EXPECT_EQ(rig.take(), (Events{"key 4 down"}));
  // Dry-run never reports the real pointer.
  Rig dry(InputMode::dryRun);
  dry.posted->pointer = {7, 7};
  EXPECT_EQ(dry.injector->cursorPositionForClient(), dry.injector->position());
}

// Real posting: xev's window covers the screen, so it sees every event.
TEST(InputInjectorX11, TheServerReceivesKeysButtonsMotionWheelAndText) {
  vztest::hostx::XServer x("800x600x24");
  if (!x.ready()) GTEST_SKIP() << "Xvfb unavailable";
  const auto file = std::filesystem::temp_directory_path() / ("vz-xev-" + std::to_string(::getpid()));
  pid_t xev = vztest::spawn({"sh", "-c", "exec stdbuf -oL xev -geometry 800x600+0+0 -event keyboard -event button "
                                         "-event mouse > " + file.string()});
  ASSERT_GT(xev, 0);
  std::string seen;
  auto waitFor = [&](const std::string& text) {
    return vztest::waitUntil([&] {
      std::ifstream in(file);
      seen.assign(std::istreambuf_iterator<char>(in), {});
      return seen.find(text) != std::string::npos;
    });
  };
  vztest::waitUntil([&] { return !x.run("xdotool search --onlyvisible --name 'Event Tester'").empty(); });

  {
    InputInjector injector(InputMode::inject, {0, 0, 800, 600}, InputInjector::Environment::system(platform::makeDesktop(x.name())));
    ASSERT_EQ(injector.effectiveModeName(), "inject");
    injector.handle(hostinput::MoveTo{NormalizedPoint::fromFractions(300.0 / 799, 200.0 / 599)});
    injector.handle(hostinput::Move{5, 5});
    EXPECT_EQ(x.run("xdotool getmouselocation --shell | head -2 | tr '\\n' ' '"), "X=305 Y=205 ");
    EXPECT_EQ(injector.cursorPositionForClient(), (Point{305, 205}));
    injector.handle(button(MouseButton::right, true));
    injector.handle(button(MouseButton::right, false));
    injector.handle(hostinput::Wheel{0, -120});
    injector.handle(key(4, true, KeyModifiers::shift));
    injector.handle(key(4, false));
    for (int usage : {70, 71, 72, 83, 101}) {  // keys a Mac keyboard lacks
      injector.handle(key(usage, true));
      injector.handle(key(usage, false));
    }
    injector.handle(hostinput::Text{"h\xC3\xA9\xF0\x9F\x98\x80"});  // hé😀
    // é and 😀 have no key: they went through spare keycodes, which the server maps to them
    // while the injector lives. (Whether a client reads a changed mapping before the key
    // that needs it is the client's race; xev loses it now and then.)
    for (const std::string sym : {"eacute", "U0*1F600"}) {
      auto line = x.run("xmodmap -pke | grep -E ' = " + sym + " " + sym + "'");
      ASSERT_FALSE(line.empty()) << sym;
      auto code = std::stoi(line.substr(8));
      EXPECT_TRUE(waitFor("keycode " + std::to_string(code) + " (keysym")) << sym;
    }
  }
  kill(xev, SIGTERM);
  waitpid(xev, nullptr, 0);
  if (!HasFailure()) std::filesystem::remove(file);

  auto after = [&](const std::string& a, const std::string& b) {
    auto i = seen.find(a);
    return i != std::string::npos && seen.find(b, i) != std::string::npos;
  };
  EXPECT_TRUE(after("MotionNotify", "root:(305,205)"));
  EXPECT_TRUE(after("ButtonPress", "button 3,"));
  EXPECT_TRUE(after("ButtonRelease", "button 3,"));
  EXPECT_TRUE(after("ButtonPress", "button 5,"));
  // Shift held for the press of A by the modifier flag, then released.
  EXPECT_TRUE(after("keysym 0xffe1, Shift_L", "state 0x1, keycode 38 (keysym 0x41, A)"));
  EXPECT_TRUE(after("keysym 0x41, A", "keysym 0x68, h"));
  for (const char* sym : {"Print", "Scroll_Lock", "Pause", "Num_Lock", "Menu"})
    EXPECT_TRUE(after("KeyRelease", std::string(", ") + sym + ")")) << sym;
}

// The filters in front of the injector: the feature gate holds back the wheel, raw motion and
// the pen until their features are negotiated; the focus note follows a key, a click or a
// gesture, after the input went on.
TEST(InputFilters, TheGateHoldsBackUnnegotiatedInputAndTheNoteFollowsUserActions) {
  struct Recorder final : InputSink {
    std::vector<std::size_t> kinds;
    void handle(const HostInputEvent& e) override { kinds.push_back(e.index()); }
  } sink;
  std::set<std::string> features;
  std::vector<std::size_t> notedAfter;  // how many inputs had gone on at each note
  FocusNote note(sink, [&] { notedAfter.push_back(sink.kinds.size()); });
  FeatureGate gate([&](std::string_view f) { return features.count(std::string(f)) != 0; }, note);
  const std::vector<HostInputEvent> inputs{hostinput::Move{1, 1},     hostinput::Wheel{0, 120},
                                           hostinput::MouseMotion{2, 2}, hostinput::Pen{},
                                           hostinput::PenDatagram{},  hostinput::Key{},
                                           hostinput::Button{},       hostinput::Gesture{},
                                           hostinput::Text{"a"}};
  for (const auto& e : inputs) gate.handle(e);
  EXPECT_EQ(sink.kinds, (std::vector<std::size_t>{0, 5, 2, 4, 6}));  // Move, Key, Button, Gesture, Text
  EXPECT_EQ(notedAfter, (std::vector<std::size_t>{2, 3, 4}));
  features = {"mouse", "pen"};
  sink.kinds.clear();
  for (const auto& e : inputs) gate.handle(e);
  EXPECT_EQ(sink.kinds.size(), inputs.size());
}
