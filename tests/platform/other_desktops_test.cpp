// The portal session on the Wayland desktops beside GNOME's, each run headless as it ships
// (tests/e2e/wayland/OtherDesktops.h): KDE Plasma with two monitors side by side, and sway without
// a remote-input portal. Neither desktop gives pictures here (no GPU), so these tests check the
// layout, where input lands, and what the session says, never a picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <unistd.h>

#include "platform/Desktop.h"
#include "platform/DesktopScreen.h"
#include "tests/support/FakeScreenPermission.h"
#include "platform/FocusedWindow.h"
#include "platform/linux/wayland/PortalSession.h"
#include "platform/linux/wayland/CompositorOutputs.h"
#include "platform/linux/wayland/DataControlClipboard.h"
#include "platform/linux/wayland/KWinFocus.h"
#include "platform/linux/wayland/KdeOutputOrder.h"
#include "platform/linux/wayland/PipeWireCapture.h"
#include "platform/linux/wayland/SeatKeymap.h"
#include "platform/linux/wayland/ToplevelFocus.h"
#include "tests/e2e/LineProcess.h"
#include "tests/e2e/wayland/OtherDesktops.h"
#include "tests/platform/WaylandObjects.h"
#include "tests/support/Peers.h"
#include "tests/support/TestDesktop.h"

using namespace std::chrono_literals;
using platform::PortalStream;
using platform::wayland::CompositorOutput;

namespace {

// Streams named and placed from the compositor's outputs, whichever way the portal handed them.
TEST(CompositorOutputs, PlaceStreamsByTheirOwnPlacesOrElseInOrderBySize) {
  const std::vector<CompositorOutput> outputs{
      {"DP-1", 0, 0, 1920, 1080}, {"DP-2", 1920, 0, 1920, 1080}, {"HDMI-A-1", 3840, 200, 1280, 1024}};
  struct Case {
    const char* what;
    std::vector<PortalStream> given;
    std::vector<std::tuple<int, int, std::string>> placed;  // x, y, monitor
  };
  const std::vector<Case> cases{
      {"no places (KDE): the outputs in order",
       {{1, 0, 0, 1920, 1080, ""}, {2, 0, 0, 1920, 1080, ""}},
       {{0, 0, "DP-1"}, {1920, 0, "DP-2"}}},
      {"no places, a size only one output has",
       {{1, 0, 0, 1280, 1024, ""}, {2, 0, 0, 1920, 1080, ""}},
       {{3840, 200, "HDMI-A-1"}, {0, 0, "DP-1"}}},
      {"distinct places that are the outputs' are kept",
       {{1, 1920, 0, 1920, 1080, ""}, {2, 0, 0, 1920, 1080, ""}},
       {{1920, 0, "DP-2"}, {0, 0, "DP-1"}}},
      {"a name the portal gave is kept",
       {{1, 1920, 0, 1920, 1080, "Meta-1"}},
       {{1920, 0, "Meta-1"}}},
      {"a stream no output fits keeps its place",
       {{1, 0, 0, 800, 600, ""}},
       {{0, 0, ""}}},
  };
  for (const auto& c : cases) {
    auto streams = c.given;
    platform::wayland::placeStreams(streams, outputs);
    std::vector<std::tuple<int, int, std::string>> placed;
    for (const auto& s : streams) placed.emplace_back(s.x, s.y, s.monitor);
    EXPECT_EQ(placed, c.placed) << c.what;
  }
  auto streams = cases[0].given;
  platform::wayland::placeStreams(streams, {});
  EXPECT_EQ(streams, cases[0].given) << "without outputs nothing changes";
  // A stream sized in a scaled output's pixels is that output, at its size on the desktop.
  streams = {{1, 0, 0, 2880, 1800, ""}};
  platform::wayland::placeStreams(streams, {{"eDP-1", 1920, 0, 1440, 900, "", 2880, 1800}});
  EXPECT_EQ(streams[0], (PortalStream{1, 1920, 0, 1440, 900, "eDP-1"}));
}

// A desktop's variables in this process, for the portal session and the compositor's connection.
void useDesktop(const vztest::WaylandDesktop& desktop) {
  for (const auto& [k, v] : desktop.env()) setenv(k.c_str(), v.c_str(), 1);
  platform::setDesktop({platform::DesktopKind::wayland, "test", {}});
}

// A script of the test's own run in KWin.
void runScript(const vztest::WaylandDesktop& desktop, const std::string& text) {
  static int n = 0;
  const auto script = desktop.dir() / ("script" + std::to_string(++n) + ".js");
  std::ofstream(script) << text;
  const std::map<std::string, std::string> env(desktop.env().begin(), desktop.env().end());
  for (std::string call : {"loadScript", "start"}) {
    std::vector<std::string> argv{"gdbus", "call", "--session", "-d", "org.kde.KWin", "-o", "/Scripting", "-m",
                                  "org.kde.kwin.Scripting." + call};
    if (call == "loadScript") argv.push_back(script.string());
    vztest::run(argv, env);
  }
}

// Every place KWin's pointer goes from now on, as a script of the test's tells it (into the
// compositor's log): call the result for the places so far.
std::function<std::vector<std::pair<int, int>>()> trackCursor(const vztest::WaylandDesktop& desktop) {
  runScript(desktop, "workspace.cursorPosChanged.connect(function() {\n"
                     "  print(\"TRACK \" + workspace.cursorPos.x + \" \" + workspace.cursorPos.y);\n});\n");
  return [&desktop] {
    std::vector<std::pair<int, int>> out;
    std::ifstream log(desktop.dir() / "compositor.log");
    for (std::string line; std::getline(log, line);) {
      int x = 0, y = 0;
      if (auto t = line.find("TRACK "); t != std::string::npos && std::sscanf(line.c_str() + t, "TRACK %d %d", &x, &y) == 2)
        out.emplace_back(x, y);
    }
    return out;
  };
}

// Where KWin has its pointer now, as a script of its own tells it (into the compositor's log).
std::optional<std::pair<int, int>> kwinCursor(const vztest::WaylandDesktop& desktop) {
  // The lines the scripts wrote so far, and the last one's point.
  auto told = [&](std::optional<std::pair<int, int>>* last) {
    std::ifstream log(desktop.dir() / "compositor.log");
    int count = 0;
    for (std::string line; std::getline(log, line);)
      if (auto c = line.find("CURSOR "); c != std::string::npos) {
        int x = 0, y = 0;
        ++count;
        if (last && std::sscanf(line.c_str() + c, "CURSOR %d %d", &x, &y) == 2) *last = std::pair{x, y};
      }
    return count;
  };
  const int before = told(nullptr);
  runScript(desktop, "print(\"CURSOR \" + workspace.cursorPos.x + \" \" + workspace.cursorPos.y);\n");
  std::optional<std::pair<int, int>> at;
  vztest::waitUntil([&] { return told(&at) > before; }, 5s);
  return at;
}

class KdePlasma : public ::testing::Test {
 protected:
  void SetUp() override {
    VZ_NEED_DESKTOP(*desktop_);
    useDesktop(*desktop_);
  }
  // The shared streams once KDE shares (no dialog), left to right.
  std::vector<PortalStream> streams() {
    auto& portal = vztest::portalSession();
    EXPECT_TRUE(portal.ensure(60s)) << portal.why();
    auto streams = portal.streams();
    std::sort(streams.begin(), streams.end(), [](auto& a, auto& b) { return a.x < b.x; });
    return streams;
  }
  // Each point asked lands where KWin has its pointer, within a point and on the monitor asked
  // (`split`: where the second monitor begins, left or above).
  void movesLand(const std::vector<std::pair<double, double>>& points, std::pair<int, int> split = {1920, 1 << 30}) {
    auto input = vztest::desktop()->input();
    ASSERT_TRUE(input);
    for (const auto& [x, y] : points) {
      input->moveToPoint(x, y);
      std::pair<int, int> at{-1, -1};
      auto second = [&](double px, double py) { return px >= split.first || py >= split.second; };
      const auto lands = [&] {
        at = kwinCursor(*desktop_).value_or(at);
        return std::abs(at.first - x) <= 1 && std::abs(at.second - y) <= 1 && second(at.first, at.second) == second(x, y);
      };
      EXPECT_TRUE(vztest::waitUntil(lands, 10s))
          << "asked " << x << "," << y << ", the pointer is at " << at.first << "," << at.second;
    }
  }
  // Forty points: the four corners of each monitor, at the middle of a client's last pixel at
  // `scale`, and a grid over each with fractions.
  static std::vector<std::pair<double, double>> table(double scale) {
    const double last = 0.5 / scale;
    std::vector<std::pair<double, double>> out;
    for (const double left : {0, 1920}) {
      for (const auto& [x, y] : std::vector<std::pair<double, double>>{{0, 0}, {1920 - last, 0}, {0, 1080 - last}, {1920 - last, 1080 - last}})
        out.emplace_back(left + x, y);
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out.emplace_back(left + 240 + 480 * i + 0.37, 135 + 270 * j + 0.37);
    }
    return out;
  }
  std::unique_ptr<vztest::WaylandDesktop> desktop_ = vztest::kdeDesktop();
  // A connection for the parts a test makes itself, shared as a desktop object's parts share theirs.
  std::shared_ptr<platform::wayland::WaylandLink> link = std::make_shared<platform::wayland::WaylandLink>();
};

// Both monitors at scale 2 (3840x2160 pixels, 1920x1080 on the desktop each), or 1.5.
class KdePlasmaScaled : public KdePlasma {
 protected:
  KdePlasmaScaled() { desktop_ = vztest::kdeDesktop({{"SCALE", "2"}}); }
};
class KdePlasmaFractional : public KdePlasma {
 protected:
  KdePlasmaFractional() { desktop_ = vztest::kdeDesktop({{"SCALE", "1.5"}}); }
};

// KDE's portal hands over each stream's size alone: places and names come from the compositor,
// so that the two monitors lie side by side as on the desktop, each with its own lasting id.
TEST_F(KdePlasma, ListsBothMonitorsWhereTheyAreWithTheCompositorsNames) {
  const auto streams = this->streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(std::tuple(streams[0].x, streams[0].y, streams[0].monitor), std::tuple(0, 0, std::string("Virtual-0")));
  EXPECT_EQ(std::tuple(streams[1].x, streams[1].y, streams[1].monitor), std::tuple(1920, 0, std::string("Virtual-1")));
  EXPECT_TRUE(vztest::portalSession().injects()) << "KDE grants remote input without a dialog";
  auto screen = vztest::desktop()->screen();
  ASSERT_TRUE(screen);
  std::vector<platform::MonitorInfo> monitors;
  ASSERT_TRUE(vztest::waitUntil([&] { return (monitors = screen->monitors()).size() == 2; }, 20s));
  std::sort(monitors.begin(), monitors.end(), [](auto& a, auto& b) { return a.x < b.x; });
  EXPECT_EQ(monitors[0].id, platform::wayland::displayIdFor("Virtual-0"));
  EXPECT_EQ(monitors[1].id, platform::wayland::displayIdFor("Virtual-1"));
  EXPECT_EQ(monitors[1].x, 1920);
  // Named as the compositor describes its outputs, not by their place in a list.
  for (const auto& m : monitors) EXPECT_EQ(m.name.rfind("Monitor ", 0), std::string::npos) << m.name;
  EXPECT_TRUE(monitors[0].primary && !monitors[1].primary) << "the monitor at the desktop's origin is the main one";
}

// KDE's own primary monitor is the main one, wherever it lies on the desktop, and stays so when the
// user changes it while the share runs.
TEST_F(KdePlasma, TheMainMonitorIsTheOneKdeMakesPrimary) {
  const std::map<std::string, std::string> env(desktop_->env().begin(), desktop_->env().end());
  vztest::run({"kscreen-doctor", "output.Virtual-1.primary"}, env);
  auto primary = [] {
    for (const auto& o : platform::wayland::compositorOutputs(*vztest::waylandBackend().link()))
      if (o.primary) return o.name;
    return std::string();
  };
  ASSERT_TRUE(vztest::waitUntil([&] { return primary() == "Virtual-1"; }, 20s)) << primary();
  ASSERT_EQ(streams().size(), 2u);
  auto screen = vztest::desktop()->screen();
  ASSERT_TRUE(screen);
  std::vector<platform::MonitorInfo> monitors;
  ASSERT_TRUE(vztest::waitUntil([&] { return (monitors = screen->monitors()).size() == 2; }, 20s));
  std::sort(monitors.begin(), monitors.end(), [](auto& a, auto& b) { return a.x < b.x; });
  EXPECT_TRUE(!monitors[0].primary && monitors[1].primary) << "the main monitor is not the one KDE made primary";

  vztest::run({"kscreen-doctor", "output.Virtual-0.primary"}, env);
  EXPECT_TRUE(vztest::waitUntil(
      [&] {
        monitors = screen->monitors();
        std::sort(monitors.begin(), monitors.end(), [](auto& a, auto& b) { return a.x < b.x; });
        return monitors.size() == 2 && monitors[0].primary && !monitors[1].primary;
      },
      20s))
      << "the primary KDE made while sharing is not the main monitor";
}

// KDE's order as the compositor tells it: a list counts once it is whole, and one holding a name
// no output could have counts not at all; without a list KDE says nothing.
TEST(KdeOutputOrder, TakesOnlyWholeListsOfSensibleNames) {
  using Told = std::vector<std::vector<const char*>>;  // lists, each closed by done; nullptr: none
  struct Case {
    const char* what;
    Told told;
    std::vector<const char*> unfinished;  // told after the last done
    std::string primary;
    bool heard = true;  // a whole list counts: KDE's word, an empty primary included
  };
  const std::string longName(300, 'x');
  const std::vector<Case> cases{
      {"one list", {{"Virtual-1", "Virtual-0"}}, {}, "Virtual-1"},
      {"a later list replaces it", {{"Virtual-1", "Virtual-0"}, {"Virtual-0", "Virtual-1"}}, {}, "Virtual-0"},
      {"a list not yet whole", {{"Virtual-1", "Virtual-0"}}, {"Virtual-0"}, "Virtual-1"},
      {"nothing told", {}, {}, "", false},
      {"an empty list", {{}}, {}, ""},
      {"a list with an empty name", {{"Virtual-1"}, {"", "Virtual-0"}}, {}, "Virtual-1"},
      {"a list with a missing name", {{"Virtual-1"}, {nullptr}}, {}, "Virtual-1"},
      {"a list with a name too long", {{"Virtual-1"}, {longName.c_str()}}, {}, "Virtual-1"},
      {"only a list that does not count", {{"Virtual-1", nullptr}}, {}, "", false},
  };
  for (const auto& c : cases) {
    platform::wayland::KdeOutputOrder order;
    for (const auto& list : c.told) {
      for (const char* name : list) order.output(name);
      order.done();
    }
    for (const char* name : c.unfinished) order.output(name);
    EXPECT_EQ(order.primary(), c.primary) << c.what;
    EXPECT_EQ(order.told(), c.heard) << c.what;
  }
  platform::wayland::KdeOutputOrder many;
  for (int i = 0; i < 1000; ++i) many.output("Virtual-0");
  many.done();
  EXPECT_TRUE(many.names().empty()) << "a list longer than any desktop's";
}

// KDE's portal places absolute motion on the last stream it started, whichever is named, and
// refuses a point left of or above it: a move still lands on the monitor asked, each of the two.
// (KWin hands this headless desktop's windows no pointer events, so where the pointer is comes
// from KWin itself, and scrolling, whose direction only a window sees, is not checked here.)
TEST_F(KdePlasma, APointerMoveLandsOnTheMonitorAsked) {
  ASSERT_EQ(streams().size(), 2u);
  movesLand({{300, 250}, {1920 + 50, 60}, {10, 1000}, {3800, 1070}});
}

// A drag on the monitor that is not the portal's last stream (wev, pinned at 100,100 of the first
// monitor by the desktop's window rule, sees the pointer while it holds the button): every motion
// the window hears is one asked for, none at the other monitor's corner on the way.
TEST_F(KdePlasma, AHeldButtonDragNeverLeavesTheMonitorAsked) {
  if (!vztest::haveProgram("wev")) GTEST_SKIP() << "wev is not installed";
  auto& portal = vztest::portalSession();
  ASSERT_TRUE(portal.ensure(60s)) << portal.why();
  auto input = vztest::desktop()->input();
  ASSERT_TRUE(input);
  vztest::LineProcess events({"stdbuf", "-oL", "wev"}, desktop_->env());
  ASSERT_TRUE(events.waitForText("wl_keyboard] enter", 20s)) << events.text();
  constexpr int origin = 100;  // the window's place on the desktop
  input->moveTo(300, 250);
  ASSERT_TRUE(events.waitForText("wl_pointer] enter", 10s)) << events.text();
  const auto from = events.lines().size();
  const std::vector<std::pair<int, int>> asked{{320, 260}, {340, 270}, {500, 400}, {360, 280}};
  input->button(platform::PointerButton::left, true);
  for (const auto& [x, y] : asked) input->moveTo(x, y);
  input->button(platform::PointerButton::left, false);
  ASSERT_TRUE(events.waitForText("state: 0 (released)", 10s, from)) << events.text();
  std::vector<std::pair<int, int>> seen;
  const auto lines = events.lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (line.find("wl_pointer] leave") != std::string::npos) seen.push_back({-1, -1});
    double x = 0, y = 0;
    if (line.find("wl_pointer] motion") != std::string::npos && std::sscanf(line.c_str() + line.find("x, y: "), "x, y: %lf, %lf", &x, &y) == 2)
      seen.push_back({origin + int(std::lround(x)), origin + int(std::lround(y))});
  }
  EXPECT_EQ(seen, asked) << events.text();
}

// KDE's portal gives a scaled monitor's stream its size in pixels: the monitors still lie side by
// side where the desktop has them, and a move lands on the monitor asked, each of the two.
TEST_F(KdePlasmaScaled, BothMonitorsLieWhereTheDesktopHasThemAndAMoveLandsThere) {
  const auto streams = this->streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(std::tuple(streams[0].x, streams[0].width, streams[0].height), std::tuple(0, 1920, 1080));
  EXPECT_EQ(std::tuple(streams[1].x, streams[1].width, streams[1].height), std::tuple(1920, 1920, 1080));
  movesLand({{300, 250}, {1920 + 50, 60}, {10, 1000}});
}

// Every point of the table lands on its scaled monitor, each corner included (the client's last
// pixel too): not on the monitor beside it, which KWin finds nearer a point past a monitor's last
// whole point.
TEST_F(KdePlasmaScaled, EveryPointAndCornerOfEachMonitorLandsOnIt) {
  ASSERT_EQ(streams().size(), 2u);
  movesLand(table(2));
}
TEST_F(KdePlasmaFractional, EveryPointAndCornerOfEachMonitorLandsOnIt) {
  ASSERT_EQ(streams().size(), 2u);
  movesLand(table(1.5));
}

// Moves onto the monitor that is not the portal's last stream, once the host knows where the
// pointer is: KWin's pointer never passes over the other monitor on its way.
TEST_F(KdePlasma, AMoveOntoTheOtherMonitorPassesOverNoOther) {
  ASSERT_EQ(streams().size(), 2u);
  movesLand({{2500, 400}});
  const auto track = trackCursor(*desktop_);
  const std::vector<std::pair<double, double>> left{{300, 250}, {1900, 500}, {10, 1000}, {1000, 20}};
  movesLand(left);
  movesLand({{3000, 900}});
  movesLand(left);
  std::vector<std::pair<int, int>> astray;
  for (const auto& p : track())
    if (p.first >= 1920 && p != std::pair{3000, 900}) astray.push_back(p);
  EXPECT_TRUE(astray.empty()) << astray.size() << " place(s) on the right-hand monitor, the first at "
                              << astray.front().first << "," << astray.front().second;
}

// The user moves a monitor in KDE's settings while sharing (the pointer on the other), then back:
// every point on every monitor still lands where asked.
TEST_F(KdePlasma, AfterAMonitorIsMovedEveryPointLandsOnItsMonitor) {
  ASSERT_EQ(streams().size(), 2u);
  const std::map<std::string, std::string> env(desktop_->env().begin(), desktop_->env().end());
  auto& portal = vztest::portalSession();
  auto place = [&](const std::string& at, int x, int y) {
    vztest::run({"kscreen-doctor", "output.Virtual-1.position." + at}, env);
    return vztest::waitUntil(
        [&] {
          for (const auto& s : portal.streams())
            if (s.monitor == "Virtual-1") return s.x == x && s.y == y;
          return false;
        },
        20s);
  };
  movesLand({{300, 250}});
  ASSERT_TRUE(place("1920,540", 1920, 540));
  movesLand({{300, 250}, {2000, 600}, {3000, 1500}, {1920, 1619}, {3839, 540}, {1919, 1079}, {50, 50}}, {1920, 1 << 30});
  // Below the other: no absolute move reaches it now, but the host knows where the pointer is.
  ASSERT_TRUE(place("0,1080", 0, 1080));
  movesLand({{300, 250}, {100, 1100}, {1900, 2100}, {0, 1080}, {1919, 1079}}, {1 << 30, 1080});
  ASSERT_TRUE(place("1920,0", 1920, 0));
  movesLand({{300, 250}, {2000, 100}, {3839, 1079}, {0, 0}});
  std::string why;
  EXPECT_EQ(portal.takeRefusals(&why), 0u) << why;
}

// KWin tells the focused window while the grant stands, a Wayland window among them, with its
// frame; once the grant ends its script is gone and nothing more is told.
TEST_F(KdePlasma, TheFocusedWindowIsToldOnlyWhileTheGrantStands) {
  auto& portal = vztest::portalSession();
  ASSERT_TRUE(portal.ensure(60s)) << portal.why();
  ASSERT_TRUE(vztest::desktop()->compositorTellsFocus(nullptr));
  const std::map<std::string, std::string> env(desktop_->env().begin(), desktop_->env().end());
  auto window = [&](const char* name) {
    return std::make_unique<vztest::LineProcess>(
        std::vector<std::string>{"/usr/bin/python3", vztest::waylandTools + "/gtk_window.py", name}, desktop_->env());
  };
  std::optional<platform::FocusedWindow> told;
  auto left = window("vz.left");
  ASSERT_TRUE(left->waitForText("shown", 20s)) << left->text();
  ASSERT_TRUE(vztest::waitUntil([&] { return (told = vztest::desktop()->focusedWindow()) && told->x + told->width <= 1920; }, 20s));
  EXPECT_GT(told->width, 100);
  const auto first = told->id;
  // The rule puts this one on the second monitor; KWin gives it the focus.
  auto right = window("vz.right");
  ASSERT_TRUE(right->waitForText("shown", 20s)) << right->text();
  ASSERT_TRUE(vztest::waitUntil([&] { return (told = vztest::desktop()->focusedWindow()) && told->x == 2100; }, 20s))
      << (told ? std::to_string(told->x) : "none");
  EXPECT_NE(told->id, first);

  const std::string plugin = "vuzorud-focus-" + std::to_string(::getpid());
  auto loaded = [&] {
    return vztest::run({"gdbus", "call", "--session", "-d", "org.kde.KWin", "-o", "/Scripting", "-m",
                        "org.kde.kwin.Scripting.isScriptLoaded", plugin},
                       env);
  };
  EXPECT_EQ(loaded(), "(true,)\n");
  // A call to the host's connection that is not the compositor's is refused at once, not left
  // waiting for an answer that never comes: the script's callback names that connection.
  std::string answers;
  for (const auto& dir : std::filesystem::directory_iterator("/tmp")) {
    if (dir.path().filename().string().rfind("vuzorud-focus-", 0) != 0) continue;
    std::stringstream script;
    script << std::ifstream(dir.path() / "focus.js").rdbuf();
    const auto at = script.str().find("callDBus(\"");
    if (at == std::string::npos) continue;
    const auto name = script.str().substr(at + 10, script.str().find('"', at + 10) - at - 10);
    answers += vztest::run({"sh", "-c", "gdbus call --session --timeout 10 -d " + name +
                                            " -o /vuzorud/focus -m vuzorud.Focus.Focused '' 0 0 0 0 2>&1"},
                           env);
  }
  EXPECT_NE(answers.find("UnknownMethod"), std::string::npos) << answers;
  portal.stop();
  EXPECT_FALSE(vztest::desktop()->focusedWindow());
  EXPECT_TRUE(vztest::waitUntil([&] { return loaded() == "(false,)\n"; }, 10s)) << "the script outlived the grant";
}

// The sockets this process holds now.
std::set<std::filesystem::path> openSockets() {
  std::set<std::filesystem::path> out;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(fd.path(), error);
    if (!error && target.string().rfind("socket:", 0) == 0) out.insert(target);
  }
  return out;
}

// Two clipboards and the outputs' read speak on the process's one connection, each on a queue of
// its own: what one sets the other reads while both their threads wait on that connection.
TEST_F(KdePlasma, TwoUsersOfTheOneConnectionBothWork) {
  const auto before = openSockets();
  auto first = platform::wayland::openDataControlClipboard(*link);
  auto second = platform::wayland::openDataControlClipboard(*link);
  ASSERT_TRUE(first && second);
  auto reads = [](platform::Clipboard& c, const std::string& text) {
    return vztest::waitUntil([&] { return c.text() == text; }, 10s);
  };
  first->setText("from the first");
  EXPECT_TRUE(reads(*second, "from the first"));
  second->setText("from the second");
  EXPECT_TRUE(reads(*first, "from the second"));
  EXPECT_EQ(platform::wayland::compositorOutputs(*link, 10s).size(), 2u);
  std::size_t opened = 0;
  for (const auto& socket : openSockets()) opened += !before.count(socket);
  EXPECT_LE(opened, 1u) << "one connection for all three";
}

// A clipboard let go just after it asked for another owner's text: the read's work must not be
// what holds it last on its own protocol thread, which cannot wait for itself to end.
TEST_F(KdePlasma, AClipboardLetGoWhileItReadsEndsWithoutACrash) {
  auto owner = platform::wayland::openDataControlClipboard(*link);
  ASSERT_TRUE(owner);
  owner->setText("owned");
  for (int i = 0; i < 5; ++i) {
    auto reader = platform::wayland::openDataControlClipboard(*link);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(vztest::waitUntil([&] { return !reader->types().empty(); }, 10s));
    EXPECT_FALSE(reader->text()) << "the first ask starts the read";
    reader.reset();
  }
}

// The compositor dies under the connection's users: none hangs. The clipboard's thread ends, the
// outputs' read and a new clipboard come back empty, the seat's watcher keeps what it had.
TEST_F(KdePlasma, NoUserOfTheConnectionHangsWhenTheCompositorDies) {
  auto clipboard = platform::wayland::openDataControlClipboard(*link);
  ASSERT_TRUE(clipboard);
  ASSERT_EQ(platform::wayland::compositorOutputs(*link, 10s).size(), 2u);
  std::shared_ptr<platform::wayland::SeatKeymap> keymap = platform::wayland::watchSeatKeymap(link);  // on the connection too
  pid_t compositor = 0;
  ASSERT_TRUE(std::ifstream(desktop_->dir() / "compositor.pid") >> compositor);
  ASSERT_EQ(::kill(compositor, SIGKILL), 0);
  struct Seen {
    std::atomic<bool> done{false};
    bool outputs = true, reopened = true;
  };
  auto seen = std::make_shared<Seen>();
  // On a thread of its own: a hang fails the test instead of stopping it.
  std::thread([clipboard = std::move(clipboard), keymap, link = link, seen]() mutable {
    clipboard->setText("after the compositor");
    (void)clipboard->text();
    seen->outputs = !platform::wayland::compositorOutputs(*link, 10s).empty();
    seen->reopened = platform::wayland::openDataControlClipboard(*link) != nullptr;
    clipboard.reset();  // joins its thread
    (void)keymap->layout();
    seen->done = true;
  }).detach();
  ASSERT_TRUE(vztest::waitUntil([&] { return seen->done.load(); }, 60s)) << "a user of the connection hangs";
  EXPECT_FALSE(seen->outputs);
  EXPECT_FALSE(seen->reopened);
}

// sway with a second output to the right of the first.
class Sway : public ::testing::Test {
 protected:
  void SetUp() override {
    VZ_NEED_DESKTOP(*desktop_);
    useDesktop(*desktop_);
    env_ = {desktop_->env().begin(), desktop_->env().end()};
    ASSERT_TRUE(swaymsg({"create_output"}));
    ASSERT_TRUE(swaymsg({"output", "HEADLESS-2", "mode", "1920x1080", "position", "1920", "0"}));
  }
  // A window is there for sway's commands a moment after it shows: a command is tried until it
  // works.
  bool swaymsg(std::vector<std::string> command) {
    command.insert(command.begin(), "swaymsg");
    std::string out;
    const bool done = vztest::waitUntil([&] {
      int status = -1;
      out = vztest::run(command, env_, &status);
      return status == 0;
    }, 10s);
    EXPECT_TRUE(done) << out;
    return done;
  }
  // A window of its own application id, put on `output` (sway opens it wherever it likes).
  std::unique_ptr<vztest::LineProcess> window(const std::string& name, const std::string& output) {
    auto w = std::make_unique<vztest::LineProcess>(
        std::vector<std::string>{"/usr/bin/python3", vztest::waylandTools + "/gtk_window.py", name}, desktop_->env());
    EXPECT_TRUE(w->waitForText("shown", 20s)) << w->text();
    swaymsg({"[app_id=\"" + name + "\"]", "move", "container", "to", "output", output});
    return w;
  }
  std::unique_ptr<vztest::WaylandDesktop> desktop_ = vztest::swayDesktop(true);
  std::map<std::string, std::string> env_;
};

// The compositor's list tells the activated window with its output's frame: the output followed
// changes with the window activated, a window keeps its id, and a closed one is not told again.
// Nothing is read before the grant stands or after it ends.
TEST_F(Sway, TheFocusedWindowsOutputChangesWithTheActivatedWindowWhileTheGrantStands) {
  auto grant = std::make_shared<platform::FakeScreenPermission>();
  grant->set([](auto& s) { s.state = platform::ScreenPermission::State::closed; });
  platform::wayland::GrantedToplevelFocus focus(grant, std::make_shared<platform::wayland::WaylandLink>());
  auto left = window("vz.left", "HEADLESS-1");
  auto right = window("vz.right", "HEADLESS-2");
  EXPECT_FALSE(focus.focused());
  EXPECT_FALSE(focus.reading()) << "read before the grant stood";

  grant->set([](auto& s) { s.state = platform::ScreenPermission::State::running; });
  ASSERT_TRUE(focus.tells(nullptr));
  using Frame = std::tuple<double, double, double, double>;
  const Frame first{0, 0, 1920, 1080}, second{1920, 0, 1920, 1080};
  std::optional<platform::FocusedWindow> told;
  auto frame = [&] { return told ? Frame{told->x, told->y, told->width, told->height} : Frame{-1, -1, -1, -1}; };
  // Activates the window and waits until it is told on the output asked.
  auto activate = [&](const std::string& name, Frame want, std::optional<std::uint64_t> id = std::nullopt) {
    swaymsg({"[app_id=\"" + name + "\"]", "focus"});
    return vztest::waitUntil(
        [&] { return (told = focus.focused()) && frame() == want && (!id || told->id == *id); }, 20s);
  };
  ASSERT_TRUE(activate("vz.right", second)) << std::get<0>(frame());
  const auto onRight = told->id;
  ASSERT_TRUE(activate("vz.left", first)) << std::get<0>(frame());
  EXPECT_NE(told->id, onRight);
  EXPECT_TRUE(activate("vz.right", second, onRight)) << "one window, one id: " << std::get<0>(frame());
  // A window gone is never told again.
  right.reset();
  EXPECT_TRUE(vztest::waitUntil([&] { return !(told = focus.focused()) || told->id != onRight; }, 20s));

  grant->end();
  EXPECT_FALSE(focus.focused());
  EXPECT_FALSE(focus.reading()) << "the list outlived the grant";
}

// Only a call of the script's own shape tells anything: a window's id and a frame of some size,
// or an empty id for none.
TEST(KWinFocus, TakesOnlyTheScriptsCalls) {
  using platform::wayland::toldBy;
  const auto told = toldBy("{2f0c}", {2100, 100, 400, 300});
  ASSERT_TRUE(told && told->window);
  EXPECT_EQ(std::tuple(told->window->x, told->window->y, told->window->width, told->window->height),
            std::tuple(2100.0, 100.0, 400.0, 300.0));
  EXPECT_EQ(toldBy("{2f0c}", {0, 0, 10, 10})->window->id, told->window->id) << "one window, one id";
  EXPECT_NE(toldBy("{2f0d}", {0, 0, 10, 10})->window->id, told->window->id);
  const auto none = toldBy("", {0, 0, 0, 0});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->window);
  for (const auto& numbers : std::vector<std::vector<double>>{{1, 2, 0, 300}, {1, 2, 400, -1}, {1, 2, 400}, {1, 2, 3, 4, 5}})
    EXPECT_FALSE(toldBy("{2f0c}", numbers)) << numbers.size() << " numbers, " << numbers[2] << " wide";
}

}  // namespace
