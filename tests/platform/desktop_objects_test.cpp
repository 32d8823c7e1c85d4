// The desktop objects: one per kind, each saying what it offers and what it cannot do, the chosen
// one made once, and an X display named outright always the X server's. Nothing here opens a
// display or asks a portal.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Desktop.h"
#include "platform/DesktopEnvironment.h"
#include "platform/linux/desktops/Desktops.h"

namespace {

using platform::DesktopEnvironment;

TEST(DesktopObjects, EachKindSaysWhatItOffers) {
  namespace d = platform::desktops;
  struct Case {
    const char* kind;
    std::shared_ptr<DesktopEnvironment> desktop;
    bool windows;  // other programs' windows listed, and a pen tablet seen as one
    std::string windowManager;
    std::optional<platform::KeyChord> nextWorkspace;  // a USB HID usage with Control and Super
  };
  const std::vector<Case> cases{
      {"X11", d::makeX11(":97", "test"), true, "", std::nullopt},
      {"GNOME", d::makeGnome("test"), false, "GNOME Shell", platform::KeyChord{0x4e, false, true}},  // Page Down
      {"KDE", d::makeKde("test"), false, "KWin", platform::KeyChord{0x4f, true, true}},             // Right
      {"wlroots", d::makeWlroots("test"), false, "", std::nullopt},
      {"another compositor", d::makeOtherWayland("test"), false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.desktop->listsWindows(), c.windows);
    EXPECT_EQ(c.desktop->penTablet(), c.windows);
    EXPECT_EQ(c.desktop->windowManager(), c.windowManager);
    // The compositor's keys to the next workspace where it names one: each desktop its own.
    const auto gestures = c.desktop->gestures();
    EXPECT_EQ(gestures->compositor(), c.windowManager);
    EXPECT_EQ(gestures->neighbour(+1), c.nextWorkspace);
    EXPECT_NE(gestures->rotation().find(c.windows ? "X11" : "portal"), std::string::npos) << gestures->rotation();
    if (c.windows) continue;
    // A compositor blanks no monitor without blanking the shared screen: the covers say why.
    std::string why;
    EXPECT_FALSE(c.desktop->covers("", &why));
    EXPECT_EQ(why, "no Wayland desktop lets a program blank its monitors without blanking the shared screen");
  }
  // Where no compositor tells the focused window, each says why in its own words; a wlroots
  // compositor tells it until its compositor is found to keep no list of windows.
  std::string gnome, other;
  EXPECT_FALSE(d::makeGnome("test")->compositorTellsFocus(&gnome));
  EXPECT_FALSE(d::makeOtherWayland("test")->compositorTellsFocus(&other));
  EXPECT_NE(gnome, other);
  EXPECT_NE(gnome.find("GNOME"), std::string::npos) << gnome;
  EXPECT_TRUE(d::makeWlroots("test")->compositorTellsFocus(nullptr));
}

TEST(DesktopObjects, TheChosenOneFollowsTheChoiceAndANamedDisplayIsTheXServers) {
  platform::setDesktop({platform::DesktopKind::wayland, "test", {}});
  const auto wayland = DesktopEnvironment::of();
  EXPECT_FALSE(wayland->listsWindows());
  EXPECT_EQ(DesktopEnvironment::of(), wayland) << "made once for its choice";
  EXPECT_TRUE(DesktopEnvironment::of(":97")->listsWindows());

  platform::setDesktop({platform::DesktopKind::x11, "test", {}});
  const auto x11 = DesktopEnvironment::of();
  EXPECT_TRUE(x11->listsWindows());
  EXPECT_EQ(x11->introduction(*x11->grant()), std::vector<std::string>{"desktop: X11 (test)"});
}

}  // namespace
