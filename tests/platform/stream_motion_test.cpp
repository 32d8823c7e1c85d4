// How absolute pointer motion addresses a shared monitor: the units and the reach each desktop
// takes, from what it announced.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/wayland/PortalSessionInput.h"
#include "platform/linux/wayland/StreamMotion.h"
#include "tests/platform/WaylandObjects.h"

using platform::PortalStream;
using namespace platform::wayland;
using platform::portal::InputAnswer;
using platform::portal::InputCall;

namespace {

PortalStream stream(std::uint32_t node, int x, int y, int w, int h, double motionScale = 1) {
  PortalStream s;
  s.node = node, s.x = x, s.y = y, s.width = w, s.height = h, s.motionScale = motionScale;
  return s;
}

}  // namespace

// Each point of a table, on a scale-2 and a scale-1.5 monitor in GNOME's logical layout (its
// portal announces the size in points and takes no value past it, its compositor divides by the
// scale), beside an ordinary monitor, in the physical layout, and on KDE (every point on the last
// stream the portal started): the stream named, the values sent, or that the absolute call does
// not reach it.
TEST(StreamMotion, EachDesktopAddressesAPointInItsOwnUnitsAndReach) {
  const auto gnome = vztest::factsOf("GNOME"), kde = vztest::factsOf("KDE");
  const auto hidpi = stream(40, 0, 0, 1440, 900, 2), fractional = stream(41, 0, 0, 1920, 1200, 1.5);
  const auto ordinary = stream(42, 1440, 0, 1920, 1080), physical = stream(43, 0, 0, 2880, 1800);
  struct Case {
    const char* what;
    const DesktopFacts& facts;
    PortalStream on, last;
    double x, y;
    std::uint32_t node;
    bool reached;
    double ux, uy;  // the values sent, where reached
  };
  const Case cases[] = {
      {"scale 2, top left quarter", gnome, hidpi, ordinary, 100.25, 80.5, 40, true, 200.5, 161},
      {"scale 2, past the quarter", gnome, hidpi, ordinary, 720, 10, 40, false, 0, 0},
      {"scale 2, far corner", gnome, hidpi, ordinary, 1439.5, 899.5, 40, false, 0, 0},
      {"scale 1.5, within", gnome, fractional, fractional, 1279, 799, 41, true, 1918.5, 1198.5},
      {"scale 1.5, past", gnome, fractional, fractional, 1280, 10, 41, false, 0, 0},
      {"scale 1 beside", gnome, ordinary, hidpi, 1440 + 1919.5, 1079, 42, true, 1919.5, 1079},
      {"physical layout", gnome, physical, physical, 2879, 1799, 43, true, 2879, 1799},
      {"KDE, on the last stream", kde, hidpi, ordinary, 1500, 20, 42, true, 60, 20},
      {"KDE, on another", kde, ordinary, hidpi, 1500, 20, 40, false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto m = streamMotion(c.facts, c.on, c.last);
    EXPECT_EQ(m.node, c.node) << c.what;
    EXPECT_EQ(m.reaches(c.x, c.y), c.reached) << c.what;
    if (c.reached) {
      EXPECT_EQ(m.units(c.x, c.y), std::pair(c.ux, c.uy)) << c.what;
    }
    // What the call does not reach it comes nearest to inside its reach.
    const auto [nx, ny] = m.nearest(c.x, c.y);
    EXPECT_TRUE(m.reaches(nx, ny)) << c.what;
  }
}

// The scale counts only in GNOME's logical layout, and only where the desktop divides by it.
TEST(StreamMotion, TheScaleCountsInTheLogicalLayoutWhereTheDesktopDividesByIt) {
  EXPECT_EQ(motionScale(vztest::factsOf("GNOME"), true, 2.0), 2.0);
  EXPECT_EQ(motionScale(vztest::factsOf("GNOME"), true, 1.5), 1.5);
  EXPECT_EQ(motionScale(vztest::factsOf("GNOME"), false, 2.0), 1.0) << "physical layout";
  EXPECT_EQ(motionScale(vztest::factsOf("GNOME"), true, std::nullopt), 1.0) << "no scale said";
  EXPECT_EQ(motionScale(vztest::factsOf("KDE"), true, 2.0), 1.0);
}

namespace {

// The calls a session's input sends, as "abs NODE X Y" and "rel DX DY".
std::vector<std::string> callsFor(const std::function<void(PortalSessionInput&)>& act, const DesktopFacts& facts,
                                  const std::vector<PortalStream>& begun, std::string* refused = nullptr) {
  std::vector<std::string> sent;
  PortalSessionInput input(facts, [&](const std::vector<InputCall>& calls) {
    for (const auto& c : calls) {
      char line[96];
      if (std::string(c.method) == "NotifyPointerMotionAbsolute")
        std::snprintf(line, sizeof line, "abs %u %g %g", c.args[0].u, c.args[1].d, c.args[2].d);
      else if (std::string(c.method) == "NotifyPointerMotion")
        std::snprintf(line, sizeof line, "rel %g %g", c.args[0].d, c.args[1].d);
      else
        std::snprintf(line, sizeof line, "%s", c.method);
      sent.push_back(line);
    }
    return std::vector<InputAnswer>(calls.size());
  });
  input.started(begun);
  act(input);
  std::string why;
  const auto n = input.takeRefusals(&why);
  if (refused) *refused = n ? why : "";
  return sent;
}

}  // namespace

// KDE's portal places every absolute point by where the last stream it started was when the session
// started, and KWin keeps the pointer on a monitor up to its last whole point. A point reaches the
// monitor asked, scaled or moved since: directly where it can, else relatively from a point known
// on a monitor, never past another monitor where the host knows where the pointer is, and not at
// all (refused, with the reason) where no motion reaches it.
TEST(PortalSessionInput, OnKdeAPointReachesItsMonitorAsItIsNow) {
  const auto kde = vztest::factsOf("KDE");
  const auto left = stream(1, 0, 0, 1920, 1080), right = stream(2, 1920, 0, 1920, 1080);
  const std::vector<PortalStream> begun{left, right};
  const auto down = stream(2, 1920, 540, 1920, 1080), below = stream(2, 0, 1080, 1920, 1080);
  struct Case {
    const char* what;
    std::vector<PortalStream> now;
    std::optional<std::pair<double, double>> seen;  // where the pictures showed the pointer
    std::uint32_t node;
    double x, y;
    std::vector<std::string> sent;
    bool refused = false;
  };
  const std::vector<Case> cases{
      {"on the last stream", begun, {}, 2, 100, 100, {"abs 2 100 100"}},
      {"the bottom-right corner of a scale-2 monitor beside another: its last whole point", begun, {}, 1, 1919.5,
       1079.5, {"abs 2 0 1079", "rel -1 0"}},
      {"on the other monitor, the pointer seen on the last: from there, past no other monitor", begun,
       std::pair{2020.0, 100.0}, 1, 300, 250, {"rel -1720 150"}},
      {"moved down, a point the portal's place of then still reaches", {left, down}, {}, 2, 100, 60,
       {"abs 2 100 600"}},
      {"moved down, a point past it", {left, down}, {}, 2, 100, 960, {"abs 2 100 1079.98", "rel 0 420.016"}},
      {"moved below the other, the pointer seen on it", {left, below}, std::pair{300.0, 250.0}, 2, 100, 100,
       {"rel -200 930"}},
      {"moved below the other, nobody knows where the pointer is", {left, below}, {}, 2, 100, 100, {}, true},
  };
  for (const auto& c : cases) {
    std::string refused;
    const auto sent = callsFor(
        [&](PortalSessionInput& in) {
          if (c.seen) in.cursorSeen(c.seen->first, c.seen->second);
          in.pointerMotion(c.now, c.node, c.x, c.y);
        },
        kde, begun, &refused);
    EXPECT_EQ(sent, c.sent) << c.what;
    EXPECT_EQ(!refused.empty(), c.refused) << c.what << ": " << refused;
  }
}
