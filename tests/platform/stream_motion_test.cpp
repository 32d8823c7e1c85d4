// How absolute pointer motion addresses a shared monitor: the units and the reach each desktop
// takes, from what it announced.
#include <gtest/gtest.h>

#include "platform/linux/wayland/StreamMotion.h"
#include "tests/platform/WaylandObjects.h"

using platform::PortalStream;
using namespace platform::wayland;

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
