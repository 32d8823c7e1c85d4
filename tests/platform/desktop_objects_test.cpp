// The desktop objects: one per kind, each handing out its roles and saying what it offers and what
// it cannot do; makeDesktop makes a new one for the choice, and an X display named outright is
// always the X server's. Nothing here opens a display that exists or starts a portal session:
// the X11 object is that of a display no server holds.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Desktop.h"
#include "platform/DesktopEnvironment.h"
#include "platform/linux/desktops/Desktops.h"
#include "tests/support/FakeScreenPermission.h"

namespace {

using platform::DesktopEnvironment;

const std::string kNoDisplay = ":97";  // no X server answers there

TEST(DesktopObjects, EachKindHandsOutItsRolesOrSaysWhyNot) {
  namespace d = platform::desktops;
  struct Case {
    const char* kind;
    std::shared_ptr<DesktopEnvironment> desktop;
    bool x11;
    std::string windowManager;
    std::optional<platform::KeyChord> nextWorkspace;  // a USB HID usage with Control and Super
    const char* noFocus;  // why the compositor tells no focused window; null: it tells
    // Why it makes no monitor for the host, where that is the kind's own word; null: it may make
    // one (GNOME's and another compositor's answer is whether GNOME's interface is on the bus).
    const char* noMonitor = nullptr;
  };
  const std::vector<Case> cases{
      {"X11", d::makeX11(kNoDisplay, "test"), true, "", std::nullopt,
       "the X server's window list tells the focused window"},
      {"GNOME", d::makeGnome("test"), false, "GNOME Shell", platform::KeyChord{0x4e, false, true},  // Page Down
       "GNOME tells no program which window is focused (without an extension of its shell)"},
      {"KDE", d::makeKde("test"), false, "KWin", platform::KeyChord{0x4f, true, true}, nullptr,  // Right
       "KDE Plasma's portal makes a virtual output only when the local user picks \"New Virtual Output\" at its "
       "screen chooser, at a size of its own, and the host does not ask for one there"},
      {"wlroots", d::makeWlroots("test"), false, "", std::nullopt, nullptr,
       "the desktop offers no way to make one that the host uses"},
      {"another compositor", d::makeOtherWayland("test"), false, "", std::nullopt,
       "the host reads the focused window only on KDE Plasma and wlroots compositors among the Wayland desktops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto& desktop = c.desktop;
    // One grant per desktop, whoever asks; only a portal's can be ended by its user.
    const auto grant = desktop->grant();
    ASSERT_TRUE(grant);
    EXPECT_EQ(desktop->grant(), grant);
    EXPECT_EQ(grant->revocable(), !c.x11);
    EXPECT_EQ(desktop->listsWindows(), c.x11);
    EXPECT_EQ(desktop->windowManager(), c.windowManager);

    // The compositor's keys to the next workspace where it names one: each desktop its own.
    const auto gestures = desktop->gestures();
    ASSERT_TRUE(gestures);
    EXPECT_EQ(gestures->compositor(), c.windowManager);
    EXPECT_EQ(gestures->neighbour(+1), c.nextWorkspace);
    EXPECT_NE(gestures->rotation().find(c.x11 ? "X11" : "portal"), std::string::npos) << gestures->rotation();

    std::string why;
    EXPECT_EQ(desktop->compositorTellsFocus(&why), c.noFocus == nullptr) << why;
    if (c.noFocus) {
      EXPECT_EQ(why, c.noFocus);
      EXPECT_FALSE(desktop->focusedWindow());
    }

    // The pen: the host's own uinput tablet on X11 (or uinput's reason); never past a portal's grant.
    why.clear();
    const auto pen = desktop->penTablet(&why);
    if (c.x11) {
      EXPECT_TRUE(pen || why.rfind("/dev/uinput", 0) == 0) << why;
    } else {
      EXPECT_FALSE(pen);
      EXPECT_EQ(why, "the desktop takes remote input only through its sharing grant, which has no pen");
    }

    if (c.noMonitor) {
      why.clear();
      EXPECT_FALSE(desktop->makesMonitors(&why));
      EXPECT_EQ(why, c.noMonitor);
      why.clear();
      EXPECT_FALSE(desktop->makeMonitor("Kuv Plim", &why));
      EXPECT_EQ(why, c.noMonitor);
    }

    if (c.x11) {
      // Every role of a display that does not open is absent, each with its reason where it has one.
      EXPECT_FALSE(desktop->screen());
      EXPECT_FALSE(desktop->pointer());
      EXPECT_FALSE(desktop->input());
      EXPECT_FALSE(desktop->windows()) << "the list is that display's, not $DISPLAY's";
      why.clear();
      EXPECT_FALSE(desktop->clipboard(&why));
      EXPECT_EQ(why, "the display cannot be opened");
      EXPECT_TRUE(desktop->lendsClipboard(nullptr)) << "the X server lends it whenever it opens";
      why.clear();
      EXPECT_FALSE(desktop->recorder(&why));
      EXPECT_FALSE(why.empty());
      why.clear();
      EXPECT_FALSE(desktop->makeMonitor("Kuv Plim", &why));
      EXPECT_EQ(why, "cannot open the X display");
      EXPECT_TRUE(desktop->makesMonitors(nullptr));
      why.clear();
      EXPECT_FALSE(desktop->covers("", &why));
      EXPECT_FALSE(why.empty());
      EXPECT_EQ(desktop->introduction(*grant), std::vector<std::string>{"desktop: X11 (test)"});
      continue;
    }
    // A compositor blanks no monitor without blanking the shared screen: the covers say why.
    why.clear();
    EXPECT_FALSE(desktop->covers("", &why));
    EXPECT_EQ(why, "no Wayland desktop lets a program blank its monitors without blanking the shared screen");
    // The log's first words on it: how the grant shares and what is not offered, then the made monitors.
    platform::FakeScreenPermission shares;
    const auto lines = desktop->introduction(shares);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "desktop: Wayland (test): " + shares.means() +
                            "; not offered here: the window list, the pen's pressure and tilt");
    if (c.noMonitor)
      EXPECT_EQ(lines[1], std::string("virtual display: not offered: ") + c.noMonitor);
    else
      EXPECT_EQ(lines[1].rfind("virtual display: ", 0), 0u) << lines[1];
  }
  // Where no compositor tells the focused window, each says why in its own words.
  std::string gnome, other;
  EXPECT_FALSE(d::makeGnome("test")->compositorTellsFocus(&gnome));
  EXPECT_FALSE(d::makeOtherWayland("test")->compositorTellsFocus(&other));
  EXPECT_NE(gnome, other);
}

TEST(DesktopObjects, EachMadeFollowsTheChoiceAndANamedDisplayIsTheXServers) {
  platform::setDesktop({platform::DesktopKind::wayland, "test", {}});
  const auto wayland = platform::makeDesktop();
  EXPECT_FALSE(wayland->listsWindows());
  EXPECT_NE(platform::makeDesktop(), wayland) << "each role makes its own, once";
  EXPECT_TRUE(platform::makeDesktop(kNoDisplay)->listsWindows());

  platform::setDesktop({platform::DesktopKind::x11, "test", {}});
  const auto x11 = platform::makeDesktop();
  EXPECT_TRUE(x11->listsWindows());
  EXPECT_EQ(x11->introduction(*x11->grant()), std::vector<std::string>{"desktop: X11 (test)"});
  EXPECT_EQ(platform::makeDesktop(kNoDisplay)->introduction(*x11->grant()),
            std::vector<std::string>{"desktop: X11 (the X display " + kNoDisplay + " named outright)"});
}

}  // namespace
