// The host's desktop choice, the Wayland input codes, and the portal session with its PipeWire
// capture under a headless compositor with the desktop portals (tests/e2e/wayland/desktop.sh),
// the sharing dialog answered through the accessibility tree (approve.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "kit/input/X11Keys.h"
#include "platform/Desktop.h"
#include "platform/linux/wayland/PortalSession.h"
#include "platform/VirtualMonitor.h"
#include "platform/DesktopScreen.h"
#include "platform/linux/wayland/MutterVirtualMonitor.h"
#include "platform/linux/wayland/PipeWireCapture.h"
#include "platform/linux/wayland/WaylandBackends.h"
#include "tests/platform/WaylandObjects.h"
#include "tests/e2e/wayland/WaylandDesktop.h"
#include "tests/support/Peers.h"
#include "tests/support/TestDesktop.h"

using namespace std::chrono_literals;

namespace {

TEST(DesktopChoice, FollowsTheSessionUnlessForcedAndRefusesOtherValues) {
  using platform::DesktopKind;
  struct Case {
    std::optional<std::string> forced;
    std::map<std::string, std::string> env;
    DesktopKind kind;
    std::string reason;
    bool error;
  };
  const std::vector<Case> cases{
      {std::nullopt, {{"XDG_SESSION_TYPE", "wayland"}}, DesktopKind::wayland, "XDG_SESSION_TYPE is wayland", false},
      {std::nullopt, {{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}}, DesktopKind::x11,
       "XDG_SESSION_TYPE is x11", false},
      {std::nullopt, {{"WAYLAND_DISPLAY", "wayland-0"}}, DesktopKind::wayland, "WAYLAND_DISPLAY is set", false},
      {std::nullopt, {{"XDG_SESSION_TYPE", "tty"}}, DesktopKind::x11, "", false},
      {"x11", {{"XDG_SESSION_TYPE", "wayland"}}, DesktopKind::x11, "--desktop x11", false},
      {"wayland", {}, DesktopKind::wayland, "--desktop wayland", false},
      {"mir", {{"WAYLAND_DISPLAY", "w"}}, DesktopKind::wayland, "WAYLAND_DISPLAY is set", true},
  };
  for (const auto& c : cases) {
    auto choice = platform::chooseDesktop(c.forced, [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    SCOPED_TRACE(c.forced.value_or("automatic"));
    EXPECT_EQ(choice.kind, c.kind);
    if (!c.reason.empty()) {
      EXPECT_EQ(choice.reason, c.reason);
    }
    EXPECT_EQ(choice.error.has_value(), c.error);
  }
}

// The kind of Wayland desktop is chosen from the session's list of desktop names, the first one
// known; each object speaks for its own compositor: its name, its window manager's, whether its
// portal asks the user for each kind of session (KDE shows its chooser for a screen cast alone and
// grants remote input unasked; wlroots' portal asks nothing), and why it makes no display where it
// makes none. Each object is a session of its own, so all are asked in this one process.
TEST(WaylandDesktops, EachSpeaksForTheCompositorItsDesktopNames) {
  // No portal to ask nor compositor interface to find.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string busBefore = bus ? bus : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  struct Case {
    const char* names;
    std::string name, manager;
    bool withInput, screenAlone;  // whether each kind of session puts up a dialog
    const char* noDisplay;  // in the reason it makes none
  };
  const std::vector<Case> cases{
      {"GNOME", "GNOME", "GNOME Shell", true, true, "offers no way to make one"},
      {"ubuntu:GNOME", "GNOME", "GNOME Shell", true, true, "offers no way to make one"},
      {"KDE", "KDE", "KWin", false, true, "\"New Virtual Output\""},
      {"X-Cinnamon:KDE", "KDE", "KWin", false, true, "\"New Virtual Output\""},
      {"sway", "wlroots", "", false, false, "offers no way to make one"},
      {"", "this desktop", "", true, true, "offers no way to make one"},
      {"GNOMEish", "this desktop", "", true, true, "offers no way to make one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    auto desktop = platform::desktops::makeWayland("test", c.names);
    auto session = desktop->grant();
    EXPECT_EQ(session->desktopName(), c.name);
    EXPECT_EQ(desktop->windowManager(), c.manager);
    session->setInputDevices(true, true);
    EXPECT_EQ(session->asksTheUser(), c.withInput);
    session->setInputDevices(false, false);
    EXPECT_EQ(session->asksTheUser(), c.screenAlone);
    std::string why;
    EXPECT_FALSE(desktop->makesMonitors(&why));
    EXPECT_NE(why.find(c.noDisplay), std::string::npos) << why;
    EXPECT_EQ(why.find("only GNOME"), std::string::npos) << why;
  }
  if (bus) setenv("DBUS_SESSION_BUS_ADDRESS", busBefore.c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(WaylandInput, ButtonsAndKeysBecomeLinuxInputCodes) {
  using platform::wayland::buttonCode;
  using B = platform::PointerButton;
  EXPECT_EQ(buttonCode(B::left), 0x110);
  EXPECT_EQ(buttonCode(B::middle), 0x112);
  EXPECT_EQ(buttonCode(B::right), 0x111);
  EXPECT_EQ(buttonCode(B::back), 0x113);
  EXPECT_EQ(buttonCode(B::forward), 0x114);
  EXPECT_EQ(buttonCode(B::wheelUp), 0) << "the wheel is an axis";
  // HID usage -> Linux key code: letters, Return, Esc, modifiers of both hands, the keypad, and
  // usages without a key.
  for (auto [usage, code] : std::vector<std::pair<int, int>>{{0x04, 30}, {0x0b, 35}, {0x28, 28}, {0x29, 1},
                                                             {0xe1, 42}, {0xe4, 97}, {0xe7, 126}, {0x59, 79},
                                                             {0x58, 96}, {0x62, 82}, {0x03, 0}, {0x82, 0}, {300, 0}})
    EXPECT_EQ(platform::wayland::keyCode(usage), code) << "usage " << usage;
}

// What is sent for a character: the layout's name for it where it has a key, nothing where it
// has none (to be counted); with no layout read, the named keysym the compositor types.
TEST(WaylandInput, TypesTheKeysymTheLayoutHasAndTheNamedOneWithoutALayout) {
  using platform::wayland::keysymToType;
  const std::set<std::uint32_t> us{0x61, 0x41, 0x31, 0xff0d, 0xdf}, euro{0x61, 0x20ac, 0xfc}, arrow{0x1002192};
  struct Case {
    char32_t c;
    const std::set<std::uint32_t>* layout;
    std::uint32_t sent;
  };
  for (const auto& [c, layout, sent] : std::vector<Case>{
           {U'€', nullptr, 0x20ac},  // EuroSign, never 0x10020ac
           {U'é', nullptr, 0xe9},    {U'a', nullptr, 0x61},       {U'\n', nullptr, 0xff0d},
           {U'\x07', nullptr, 0},    {U'€', &euro, 0x20ac},       {U'€', &us, 0},
           {U'é', &us, 0},           {U'ü', &euro, 0xfc},         {U'ß', &us, 0xdf},
           {U'\n', &us, 0xff0d},     {U'→', &arrow, 0x1002192},   {U'→', &us, 0}})
    EXPECT_EQ(keysymToType(c, layout), sent) << std::hex << std::uint32_t(c) << (layout ? "" : " without a layout");
}

// A Wayland desktop whose compositor cannot make monitors (a bus without GNOME's): no virtual
// display, and the reason for the log.
TEST(WaylandVirtualMonitor, IsNotOfferedWhereTheCompositorMakesNone) {
  vztest::DBusBus bus;
  if (!bus.ready()) GTEST_SKIP() << "no dbus-daemon";
  platform::setDesktop({platform::DesktopKind::wayland, "test", {}});
  std::string why, error;
  EXPECT_FALSE(vztest::desktop()->makesMonitors(&why));
  EXPECT_NE(why.find("offers no way to make one"), std::string::npos) << why;
  // Nor is one asked of any compositor before the user allowed remote interaction.
  EXPECT_FALSE(vztest::desktop()->makeMonitor("Kuv Plim", &error));
  EXPECT_EQ(error.rfind("the desktop's sharing is not running: ", 0), 0u) << error;
  platform::setDesktop({platform::DesktopKind::x11, "test", {}});
}

// The portal's session in this process, on a desktop of its own.
class PortalDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/libexec/xdg-desktop-portal-gnome")) GTEST_SKIP() << "no desktop portal";
    VZ_NEED_DESKTOP(desktop_);
    for (const auto& [k, v] : desktop_.env()) setenv(k.c_str(), v.c_str(), 1);
    platform::setDesktop({platform::DesktopKind::wayland, "test", {}});
  }
  std::unique_ptr<vztest::LineProcess> approver(bool refuse) {
    std::vector<std::string> argv{"/usr/bin/python3", vztest::waylandTools + "/approve.py"};
    if (refuse) argv.push_back("--refuse");
    return std::make_unique<vztest::LineProcess>(argv, desktop_.env());
  }
  // The sharing approved, its screen, and an 800x600 display of the host's own making, listed
  // beside the shared monitor.
  void approvedWithMadeDisplay() {
    auto yes = approver(false);
    ASSERT_TRUE(vztest::portalSession().ensure(60s)) << vztest::portalSession().why();
    screen_ = vztest::desktop()->screen();
    ASSERT_TRUE(screen_);
    std::string error;
    made_ = vztest::desktop()->makeMonitor("Kuv Plim", &error);
    ASSERT_TRUE(made_) << error;
    ASSERT_TRUE(made_->setSize(800, 600, 165, 116, &error)) << error;
    ASSERT_TRUE(vztest::waitUntil([&] { return (monitors_ = screen_->monitors()).size() == 2; }, 20s));
  }
  vztest::WaylandDesktop desktop_{{{"PORTAL", "1"}}};
  std::shared_ptr<platform::DesktopScreen> screen_;
  std::unique_ptr<platform::VirtualMonitor> made_;
  std::vector<platform::MonitorInfo> monitors_;
};

// This process on `desktop`, its portal session approved as a user would; the screen.
void sharedScreen(const vztest::WaylandDesktop& desktop, std::shared_ptr<platform::DesktopScreen>& screen) {
  for (const auto& [k, v] : desktop.env()) setenv(k.c_str(), v.c_str(), 1);
  platform::setDesktop({platform::DesktopKind::wayland, "test", {}});
  vztest::LineProcess yes({"/usr/bin/python3", vztest::waylandTools + "/approve.py"}, desktop.env());
  ASSERT_TRUE(vztest::portalSession().ensure(60s)) << vztest::portalSession().why();
  screen = vztest::desktop()->screen();
  ASSERT_TRUE(screen);
}

// Two monitors, the second the desktop's primary: each is named as the desktop names it, and the
// primary one is the main display, whichever stream the portal lists first.
TEST(PortalMonitors, AreNamedByTheDesktopAndTheMainOneIsItsPrimary) {
  if (!std::filesystem::exists("/usr/libexec/xdg-desktop-portal-gnome")) GTEST_SKIP() << "no desktop portal";
  vztest::WaylandDesktop desktop{{{"PORTAL", "1"}, {"MONITORS", "1920x1080 1280x720"}, {"PRIMARY", "2"}}};
  VZ_NEED_DESKTOP(desktop);
  std::shared_ptr<platform::DesktopScreen> screen;
  ASSERT_NO_FATAL_FAILURE(sharedScreen(desktop, screen));
  std::vector<platform::MonitorInfo> monitors;
  ASSERT_TRUE(vztest::waitUntil([&] { return (monitors = screen->monitors()).size() == 2; }, 20s));
  std::sort(monitors.begin(), monitors.end(), [](auto& a, auto& b) { return a.width < b.width; });
  for (const auto& m : monitors) EXPECT_EQ(m.name, "MetaVendor") << "the desktop's own name of its virtual monitors";
  EXPECT_EQ(std::pair(monitors[0].primary, monitors[1].primary), std::pair(true, false));

  // The user makes the first monitor primary while the share runs: it is the main one from then on.
  const std::map<std::string, std::string> env(desktop.env().begin(), desktop.env().end());
  vztest::run({"/usr/bin/python3", "-c", R"(
import dbus
DC = 'org.gnome.Mutter.DisplayConfig'
dc = dbus.Interface(dbus.SessionBus().get_object(DC, '/org/gnome/Mutter/DisplayConfig'), DC)
serial, monitors, logical, _ = dc.GetCurrentState()
dc.ApplyMonitorsConfig(serial, dbus.UInt32(1), [(l[0], l[1], l[2], l[3], not l[4], [(c[0], next(
    md[0] for m in monitors if m[0] == c for md in m[1] if md[6].get('is-current')), dbus.Dictionary({}, signature='sv'))
    for c in l[5]]) for l in logical], dbus.Dictionary({}, signature='sv'))
)"},
              env);
  EXPECT_TRUE(vztest::waitUntil(
      [&] {
        monitors = screen->monitors();
        std::sort(monitors.begin(), monitors.end(), [](auto& a, auto& b) { return a.width < b.width; });
        return monitors.size() == 2 && !monitors[0].primary && monitors[1].primary;
      },
      20s))
      << "the primary the user made while sharing is not the main monitor";
}

TEST_F(PortalDesktop, RefusedThenApprovedItCapturesTheMonitorAndFollowsThePortalGoing) {
  auto& portal = vztest::portalSession();
  const auto token = desktop_.dir() / "state" / "portal-restore-token";
  portal.setTokenFile(token.string());

  // Refused at the dialog: the permission state, no capture, and no new dialog unless asked.
  {
    auto no = approver(true);
    EXPECT_FALSE(portal.ensure(60s));
    EXPECT_TRUE(no->waitForText("refused", 5s)) << no->text();
    EXPECT_EQ(portal.state(), platform::PortalSession::State::refused);
    EXPECT_EQ(portal.why(), "the sharing was refused at the desktop's dialog");
    EXPECT_TRUE(portal.streams().empty());
    EXPECT_FALSE(portal.injects());
    portal.open(false);
    EXPECT_EQ(portal.state(), platform::PortalSession::State::refused);
  }

  // Asked again and approved: one monitor, pointer and keyboard, frames through PipeWire.
  auto yes = approver(false);
  portal.open(true);
  ASSERT_TRUE(portal.ensure(60s)) << portal.why();
  ASSERT_EQ(portal.streams().size(), 1u);
  EXPECT_EQ(portal.streams()[0].width, 1920);
  EXPECT_EQ(portal.streams()[0].height, 1080);
  EXPECT_EQ(portal.streams()[0].monitor, "Meta-0") << "the compositor's name of the monitor shared";
  EXPECT_TRUE(portal.injects());
  auto screen = vztest::desktop()->screen();
  ASSERT_TRUE(screen);
  // On the main thread (this one) the capture connects in the background.
  std::vector<platform::MonitorInfo> monitors;
  ASSERT_TRUE(vztest::waitUntil([&] { return (monitors = screen->monitors()).size() == 1; }));
  EXPECT_EQ(monitors[0].width, 1920);
  EXPECT_EQ(monitors[0].id, platform::wayland::displayIdFor("Meta-0"));
  auto frame = screen->grab(0, 0, 1920, 1080, 1920, 1080);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width(), 1920);
  EXPECT_EQ(frame->height(), 1080);
  EXPECT_EQ(monitors = screen->monitors(), monitors);
  EXPECT_EQ(monitors[0].refreshHz, 60) << "the stream's max-framerate";
  // A part of the monitor is the same pixels.
  auto part = screen->grab(100, 50, 200, 100, 200, 100);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->width(), 200);
  EXPECT_EQ(0, std::memcmp(part->row(0), frame->row(50) + 400, 200 * 4));
  // Two sessions' screens on the one capture: a wake is for the screen it was given to, and a
  // look by the other one in between does not take it (the screen is still: no frame ends a wait).
  {
    auto other = vztest::desktop()->screen();
    ASSERT_TRUE(other);
    screen->wait(0), other->wait(0);
    screen->wake();
    other->wait(0);
    const auto start = std::chrono::steady_clock::now();
    screen->wait(30000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the wake was lost";
  }
  // This portal version cannot remember a remote-desktop approval: no token is kept.
  EXPECT_FALSE(std::filesystem::exists(token));

  // The portal going away ends the session: the state says so and a grab finds nothing.
  const auto& env = desktop_.env();
  vztest::run({vztest::waylandTools + "/portal.sh", "stop", desktop_.dir().string()},
              std::map<std::string, std::string>(env.begin(), env.end()));
  EXPECT_TRUE(vztest::waitUntil([&] { return portal.state() == platform::PortalSession::State::closed; }, 10s));
  EXPECT_EQ(portal.why(), "the desktop portal went away");
}

// The desktop ends the sharing on its side alone (the portal's backend closes the session, as its
// own Stop does, and the portal tells the host nothing): the streams end, and the grant with them
// for every user of it at once, with nobody looking at the displays (no client connected). No
// input, no clipboard, no virtual display; the one the host made goes; a client's coming does not
// share again.
TEST_F(PortalDesktop, AStopOnlyTheDesktopsSideSeesEndsEverythingTheGrantCovers) {
  auto& portal = vztest::portalSession();
  ASSERT_NO_FATAL_FAILURE(approvedWithMadeDisplay());
  ASSERT_TRUE(platform::wayland::approvedForInput(vztest::portalSession()));
  std::string error;

  const auto& env = desktop_.env();
  int status = -1;
  vztest::run({vztest::waylandTools + "/portal.sh", "close", desktop_.dir().string()},
              std::map<std::string, std::string>(env.begin(), env.end()), &status);
  ASSERT_EQ(status, 0) << "the portal's backend had no session to close";
  EXPECT_TRUE(vztest::waitUntil([&] { return portal.state() == platform::PortalSession::State::stopped; }, 15s))
      << platform::name(portal.state()) << ": " << portal.why();
  EXPECT_FALSE(portal.injects());
  EXPECT_FALSE(platform::wayland::approvedForInput(vztest::portalSession())) << "the clipboard's and the virtual displays' gate";
  EXPECT_FALSE(made_->setSize(1024, 768, 165, 116, &error)) << "the made display outlived the sharing";
  EXPECT_FALSE(vztest::desktop()->makeMonitor("Kuv Plim", &error));
  // Said as it happened: the user allowed input, then stopped.
  EXPECT_EQ(error.find("has not allowed remote interaction"), std::string::npos) << error;
  EXPECT_NE(error.find("the desktop's sharing is not running: "), std::string::npos) << error;
  EXPECT_FALSE(portal.ensure(1s)) << "a client's coming shared again";
}

// The host's virtual display moves the pointer through a session of its own, which the compositor
// lends to anyone: a move onto it is input like any other, taken only under the user's grant.
// A HiDPI client's display is made at the client's scale, as the desktop lists it; a display of
// one pixel a point stays at scale 1.
TEST_F(PortalDesktop, TheMadeDisplayTakesTheClientsScale) {
  auto yes = approver(false);
  ASSERT_TRUE(vztest::portalSession().ensure(60s)) << vztest::portalSession().why();
  auto screen = vztest::desktop()->screen();
  ASSERT_TRUE(screen);
  // Each of the compositor's remote monitors: its size and its logical monitor's scale.
  const std::string listing =
      "import dbus\n"
      "DC = 'org.gnome.Mutter.DisplayConfig'\n"
      "dc = dbus.Interface(dbus.SessionBus().get_object(DC, '/org/gnome/Mutter/DisplayConfig'), DC)\n"
      "serial, monitors, logical, props = dc.GetCurrentState()\n"
      "for m in monitors:\n"
      "  if m[0][2] != 'Virtual remote monitor': continue\n"
      "  mode = [x for x in m[1] if x[6].get('is-current')][0]\n"
      "  scale = [l[2] for l in logical if m[0][0] in [s[0] for s in l[5]]][0]\n"
      "  print('%dx%d@%g' % (mode[1], mode[2], scale))\n";
  const std::map<std::string, std::string> env(desktop_.env().begin(), desktop_.env().end());
  for (const auto& [scale, width, height, listed] :
       std::vector<std::tuple<int, int, int, std::string>>{{2, 1920, 1200, "1920x1200@2\n"}, {1, 1280, 800, "1280x800@1\n"}}) {
    std::string error, now;
    auto made = vztest::desktop()->makeMonitor("Kuv Plim", &error);
    ASSERT_TRUE(made) << error;
    made->setScale(scale);
    ASSERT_TRUE(made->setSize(width, height, 165, 116, &error)) << error;
    // The capture connects to the made display's stream as it lists the monitors.
    EXPECT_TRUE(vztest::waitUntil(
        [&] { return screen->monitors().size() == 2 && (now = vztest::run({"/usr/bin/python3", "-c", listing}, env)) == listed; },
        20s))
        << "listed: " << now;
  }
}

// In the logical layout the desktop offers fractional scales: a client at 150 % gets its display
// at 150 %, listed in the desktop's points.
TEST(PortalMadeDisplay, TakesTheClientsFractionalScaleInTheLogicalLayout) {
  if (!std::filesystem::exists("/usr/libexec/xdg-desktop-portal-gnome")) GTEST_SKIP() << "no desktop portal";
  vztest::WaylandDesktop desktop{{{"PORTAL", "1"}, {"SCALE", "2"}, {"MONITORS", "2880x1800"}}};
  VZ_NEED_DESKTOP(desktop);
  std::shared_ptr<platform::DesktopScreen> screen;
  ASSERT_NO_FATAL_FAILURE(sharedScreen(desktop, screen));
  std::string error;
  auto made = vztest::desktop()->makeMonitor("Kuv Plim", &error);
  ASSERT_TRUE(made) << error;
  made->setScale(1.5);
  ASSERT_TRUE(made->setSize(1500, 1050, 165, 116, &error)) << error;
  std::string why;
  // Grabbing as a session does: the capture connects to the new monitor, which the desktop lists
  // only once something streams it.
  EXPECT_TRUE(vztest::waitUntil([&] { return made->scaled(&why).has_value(); }, 20s, [&] { screen->grab(0, 0, 64, 64, 64, 64); }));
  EXPECT_EQ(made->scaled(&why), true) << why;
  std::vector<platform::MonitorInfo> monitors;
  EXPECT_TRUE(vztest::waitUntil(
      [&] {
        monitors = screen->monitors();
        return std::any_of(monitors.begin(), monitors.end(), [](const auto& m) { return m.width == 1000; });
      },
      20s));
  const auto on = std::find_if(monitors.begin(), monitors.end(), [](const auto& m) { return m.pixelWidth == 1500; });
  ASSERT_NE(on, monitors.end());
  EXPECT_EQ(std::pair(on->width, on->height), std::pair(1000, 700));
  vztest::portalSession().stop();
}

TEST_F(PortalDesktop, AMoveOntoTheMadeDisplayNeedsTheGrantAsAnyInput) {
  ASSERT_NO_FATAL_FAILURE(approvedWithMadeDisplay());
  const auto on = std::find_if(monitors_.begin(), monitors_.end(), [](const auto& m) { return m.width == 800; });
  ASSERT_NE(on, monitors_.end());
  auto input = vztest::desktop()->input();
  ASSERT_TRUE(input);
  input->moveTo(on->x + 100, on->y + 100);
  EXPECT_EQ(input->pointer(), std::pair(on->x + 100, on->y + 100));

  // The user stops the sharing at the host; the capture has not looked since.
  vztest::portalSession().stop();
  input->moveTo(on->x + 300, on->y + 200);
  EXPECT_EQ(input->pointer(), std::pair(on->x + 100, on->y + 100)) << "moved without the grant";
}

// The stand-in portal (clipboard_portal.py) on a private bus, with its settings.
class StandInPortal {
 public:
  explicit StandInPortal(std::map<std::string, std::string> env = {}) {
    if (!bus_.ready()) return;
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    portal_ = vztest::Process({"/usr/bin/python3", vztest::waylandTools + "/clipboard_portal.py"}, env,
                              (dir_.path() / "portal.log").string());
    ready_ = vztest::waitUntil([&] { return desktop("Pasted").rfind("('", 0) == 0; });
    platform::setDesktop({platform::DesktopKind::wayland, "test", {}});
  }
  bool ready() const { return ready_; }
  // A call of its test interface: gdbus's answer.
  std::string desktop(const std::string& method, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{"gdbus", "call", "--address", bus_.address(), "-d", "org.freedesktop.portal.Desktop",
                                  "-o", "/org/freedesktop/portal/desktop", "-m", "vz.test.Desktop." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    return vztest::run(argv);
  }
  // What the host asked of it since the last look, one call a line.
  std::vector<std::string> newCalls() {
    std::vector<std::string> all;
    const auto text = desktop("Calls");
    for (std::size_t at = 0; (at = text.find('\'', at)) != std::string::npos;) {
      const auto end = text.find('\'', at + 1);
      if (end == std::string::npos) break;
      all.push_back(text.substr(at + 1, end - at - 1));
      at = end + 1;
    }
    std::vector<std::string> fresh(all.begin() + std::min(seen_, all.size()), all.end());
    seen_ = all.size();
    return fresh;
  }
  // The user stops the sharing; true once the session knows.
  bool stop() {
    desktop("Stop");
    auto& session = vztest::portalSession();
    return vztest::waitUntil([&] { return session.state() == platform::PortalSession::State::stopped; });
  }
  // The host's session on it, asked anew for keyboard and pointer; true once it runs.
  bool share() {
    auto& session = vztest::portalSession();
    session.setInputDevices(true, true);
    session.open(true);
    return session.ensure(20s);
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  vztest::DBusBus bus_;
  vztest::TempDir dir_;
  vztest::Process portal_;
  bool ready_ = false;
  std::size_t seen_ = 0;
};

bool has(const std::vector<std::string>& calls, const std::string& prefix) {
  return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}

// The dialog asks only for the devices the input mode posts with, and nothing is typed into the
// desktop that the client did not send: the keyboard's warm-up only where keys are to be typed.
TEST(PortalSession, AsksOnlyForTheDevicesTheInputModeNeedsAndTypesNothingUnasked) {
  StandInPortal portal;
  if (!portal.ready()) GTEST_SKIP() << "no dbus-daemon or stand-in portal";
  auto& session = vztest::portalSession();
  struct Case {
    const char* mode;
    bool keyboard, pointer;
    const char* asked;  // the first call of the session
    bool injects, warmUp;
  };
  for (const auto& c : std::vector<Case>{{"move-only", false, true, "SelectDevices types=2", true, false},
                                        {"dry-run", false, false, "CreateSession screencast", false, false},
                                        {"inject", true, true, "SelectDevices types=3", true, true}}) {
    session.setInputDevices(c.keyboard, c.pointer);
    session.open(true);
    ASSERT_TRUE(session.ensure(20s)) << c.mode << ": " << session.why();
    const auto calls = portal.newCalls();
    EXPECT_TRUE(has(calls, c.asked)) << c.mode << ": " << ::testing::PrintToString(calls);
    EXPECT_EQ(has(calls, "SelectDevices"), c.keyboard || c.pointer) << c.mode;
    EXPECT_EQ(has(calls, "NotifyKeyboardKeycode"), c.warmUp) << c.mode << ": " << ::testing::PrintToString(calls);
    EXPECT_EQ(session.injects(), c.injects) << c.mode;
    EXPECT_FALSE(session.streams().empty()) << c.mode;
    ASSERT_TRUE(portal.stop()) << c.mode;
  }
}

// The approval the portal remembers lives in an owner-only file written without following a link
// planted beside it, and goes when the user stops the sharing: the next start asks anew.
TEST(PortalSession, TheRestoreTokenIsWrittenSafelyAndForgottenWhenTheUserStops) {
  StandInPortal portal({{"VZ_PORTAL_REMOTE_VERSION", "2"}, {"VZ_PORTAL_TOKEN", "tok-1"}});
  if (!portal.ready()) GTEST_SKIP() << "no dbus-daemon or stand-in portal";
  const auto state = portal.dir() / "state";
  std::filesystem::create_directories(state);
  const auto token = state / "portal-token", victim = portal.dir() / "victim";
  std::ofstream(victim) << "not the host's";
  std::filesystem::create_symlink(victim, token.string() + ".part");
  auto& session = vztest::portalSession();
  session.setTokenFile(token.string());
  ASSERT_TRUE(session.ensure(20s)) << session.why();
  std::string line;
  std::getline(std::ifstream(victim), line);
  EXPECT_EQ(line, "not the host's") << "the planted link was followed";
  ASSERT_TRUE(vztest::waitUntil([&] { return std::filesystem::exists(token); }));
  EXPECT_FALSE(std::filesystem::is_symlink(token));
  std::getline(std::ifstream(token), line);
  EXPECT_EQ(line, "tok-1");
  EXPECT_EQ(std::filesystem::status(token).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(state).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all)
      << "the token's folder is open to others";
  // The first start had no token to offer; after a Stop the next one has none either.
  EXPECT_TRUE(has(portal.newCalls(), "SelectDevices types=3 token="));
  ASSERT_TRUE(portal.stop());
  EXPECT_FALSE(std::filesystem::exists(token)) << "the token outlived the user's Stop";
  session.open(true);
  ASSERT_TRUE(session.ensure(20s)) << session.why();
  const auto calls = portal.newCalls();
  EXPECT_TRUE(has(calls, "SelectDevices types=3 token=")) << ::testing::PrintToString(calls);
  EXPECT_FALSE(has(calls, "SelectDevices types=3 token=tok-1")) << ::testing::PrintToString(calls);
}

// A screen cast alone is remembered too (the chooser comes once), and a token is read only from
// the user's own file in the user's own folder: never through a link planted in its place, never
// from a folder another user could write.
TEST(PortalSession, AScreenCastIsRememberedAndTheTokenIsReadOnlyFromTheUsersOwnFile) {
  StandInPortal portal(std::map<std::string, std::string>{{"VZ_PORTAL_TOKEN", "tok-cast"}});
  if (!portal.ready()) GTEST_SKIP() << "no dbus-daemon or stand-in portal";
  auto& session = vztest::portalSession();
  const auto state = portal.dir() / "state", token = state / "portal-token", planted = portal.dir() / "planted";
  session.setTokenFile(token.string());
  session.setInputDevices(false, false);
  session.open(true);
  ASSERT_TRUE(session.ensure(20s)) << session.why();
  EXPECT_TRUE(has(portal.newCalls(), "SelectSources persist=2 token="));
  ASSERT_TRUE(vztest::waitUntil([&] { return std::filesystem::exists(token); }));
  ASSERT_TRUE(portal.stop());

  std::ofstream(planted) << "planted-token\n";
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link in the token's place" : "a folder open to others");
    std::filesystem::remove(token);
    if (link) {
      std::filesystem::create_symlink(planted, token);
    } else {
      std::filesystem::copy_file(planted, token);
      std::filesystem::permissions(state, std::filesystem::perms::all);
    }
    session.open(true);
    ASSERT_TRUE(session.ensure(20s)) << session.why();
    const auto calls = portal.newCalls();
    EXPECT_TRUE(has(calls, "SelectSources persist=2 token=")) << ::testing::PrintToString(calls);
    EXPECT_FALSE(has(calls, "SelectSources persist=2 token=planted-token")) << ::testing::PrintToString(calls);
    ASSERT_TRUE(portal.stop());
  }
  std::string line;
  std::getline(std::ifstream(planted), line);
  EXPECT_EQ(line, "planted-token") << "written through the link";
}

TEST(PortalSession, ARefusalForgetsTheRememberedApproval) {
  StandInPortal portal({{"VZ_PORTAL_REMOTE_VERSION", "2"}, {"VZ_PORTAL_ANSWER", "1"}});
  if (!portal.ready()) GTEST_SKIP() << "no dbus-daemon or stand-in portal";
  const auto token = portal.dir() / "portal-token";
  std::ofstream(token) << "tok-0\n";
  auto& session = vztest::portalSession();
  session.setTokenFile(token.string());
  EXPECT_FALSE(session.ensure(20s));
  EXPECT_EQ(session.state(), platform::PortalSession::State::refused) << session.why();
  EXPECT_TRUE(has(portal.newCalls(), "SelectDevices types=3 token=tok-0"));
  EXPECT_FALSE(std::filesystem::exists(token)) << "the token outlived the refusal";
}

// A portal that ends the session's first request before any dialog (as one still letting go of a
// session just ended may) is asked again within seconds, unprompted, as the grant looks again;
// a dialog the user ended is not: that waits for the user or the usual long wait.
TEST(PortalSession, ARequestEndedBeforeTheDialogIsAskedAgainSoon) {
  StandInPortal portal(std::map<std::string, std::string>{{"VZ_PORTAL_CREATE_ENDS", "2"}});
  if (!portal.ready()) GTEST_SKIP() << "no dbus-daemon or stand-in portal";
  auto& session = vztest::portalSession();
  EXPECT_FALSE(session.ensure(20s));
  EXPECT_EQ(session.state(), platform::PortalSession::State::failed) << session.why();
  EXPECT_NE(session.why().find("ended the request (CreateSession)"), std::string::npos) << session.why();
  // The grant looks every two seconds; no one asks again meanwhile.
  EXPECT_TRUE(vztest::waitUntil([&] { return session.state() == platform::PortalSession::State::running; }, 20s,
                                [&] {
                                  session.open(false);
                                  std::this_thread::sleep_for(200ms);
                                }))
      << session.why();
  const auto calls = portal.newCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateSession remote"), 3) << ::testing::PrintToString(calls);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Start remote"), 1) << ::testing::PrintToString(calls);
}

// Where the portal shares a clipboard (newer portals than Debian 12's), the host's clipboard goes
// through the portal session, against a stand-in portal that speaks that interface. The text is
// read in the background: it is there a moment after the change.
TEST(PortalClipboard, GoesBothWaysThroughTheSessionWithoutCountingItsOwnOffer) {
  vztest::DBusBus bus;
  if (!bus.ready()) GTEST_SKIP() << "no dbus-daemon";
  vztest::TempDir dir;
  vztest::Process portal({"/usr/bin/python3", vztest::waylandTools + "/clipboard_portal.py"},
                         {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, (dir.path() / "portal.log").string());
  auto desktop = [&](const std::string& method, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{"gdbus", "call", "--address", bus.address(), "-d", "org.freedesktop.portal.Desktop",
                                  "-o", "/org/freedesktop/portal/desktop", "-m", "vz.test.Desktop." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    return vztest::run(argv);
  };
  ASSERT_TRUE(vztest::waitUntil([&] { return desktop("Pasted").rfind("('", 0) == 0; })) << "the portal did not start";
  platform::setDesktop({platform::DesktopKind::wayland, "test", {}});

  auto clipboard = vztest::waylandBackend().openClipboard(nullptr);
  ASSERT_TRUE(clipboard) << "the portal's clipboard";
  auto& session = vztest::portalSession();
  ASSERT_TRUE(session.ensure(20s)) << session.why();

  // An application copies: a new owner, and its text read through the session.
  auto count = clipboard->changeCount();
  desktop("Copy", {"'copied on the desktop ✓'"});
  ASSERT_TRUE(vztest::waitUntil([&] { return clipboard->changeCount() > count; }));
  EXPECT_TRUE(vztest::waitUntil([&] { return clipboard->text() == "copied on the desktop ✓"; })) << clipboard->text().value_or("(none)");

  // The client's text is offered, and given when an application pastes; the portal's echo of
  // our own offer is no change.
  clipboard->setText("from the client");
  count = clipboard->changeCount();
  EXPECT_NE(desktop("Offered").find("text/plain;charset=utf-8"), std::string::npos);
  desktop("Paste");
  EXPECT_TRUE(vztest::waitUntil([&] { return desktop("Pasted").find("from the client") != std::string::npos; }))
      << desktop("Pasted");
  EXPECT_EQ(clipboard->changeCount(), count);
  EXPECT_EQ(clipboard->text(), "from the client");
}

// Seconds a call took.
template <class F>
double secondsOf(F&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The host's main thread (here the test's, which chose the desktop) asks about the desktop while
// every answer of the desktop's comes 0.7 s late (within the time the host gives each): no
// question waits for it there, and what was asked for still arrives once the desktop answers.
TEST(WaylandMainThread, NeverWaitsForASlowDesktop) {
  StandInPortal portal;
  if (!portal.ready()) GTEST_SKIP() << "no dbus-daemon or stand-in portal";
  auto& session = vztest::portalSession();
  ASSERT_TRUE(portal.share()) << session.why();
  auto clipboard = vztest::waylandBackend().openClipboard(nullptr);
  ASSERT_TRUE(clipboard);
  auto compositors = vztest::waylandBackend().compositorClipboard();
  ASSERT_TRUE(compositors);
  portal.desktop("Slow", {"0.7"});
  constexpr double quick = 0.35;

  // The displays: connecting the capture asks for the session's PipeWire remote.
  EXPECT_LT(secondsOf([&] {
              if (auto screen = vztest::desktop()->screen()) screen->monitors();
            }),
            quick);
  // The virtual display: the compositor's sessions that make it.
  std::unique_ptr<platform::VirtualMonitor> made;
  std::string error;
  EXPECT_LT(secondsOf([&] { made = vztest::desktop()->makeMonitor("Kuv Plim", &error); }), quick) << error;
  ASSERT_TRUE(made) << error;
  EXPECT_TRUE(made->setSize(800, 600, 165, 116, &error)) << error;
  EXPECT_LT(secondsOf([&] { made.reset(); }), quick);
  EXPECT_TRUE(vztest::waitUntil([&] { return has(portal.newCalls(), "mutter RecordVirtual"); }, 10s));
  // GNOME's own clipboard session is made off the main thread.
  EXPECT_LT(secondsOf([&] { compositors->changeCount(); }), quick);
  EXPECT_TRUE(vztest::waitUntil([&] { return has(portal.newCalls(), "mutter EnableClipboard"); }, 10s));

  // The portal's clipboard: the text is read off the main thread and there once it came.
  auto count = clipboard->changeCount();
  portal.desktop("Copy", {"'slow text'"});
  ASSERT_TRUE(vztest::waitUntil([&] { return clipboard->changeCount() > count; }));
  EXPECT_LT(secondsOf([&] { clipboard->text(); }), quick);
  EXPECT_TRUE(vztest::waitUntil([&] { return clipboard->text() == "slow text"; }, 10s));
  EXPECT_LT(secondsOf([&] { clipboard->setText("from the client"); }), quick);

  // The user stops the sharing: the status poll's look at the state does not wait for the desktop.
  portal.desktop("Stop");
  double longest = 0;
  EXPECT_TRUE(vztest::waitUntil([&] {
    bool closed = false;
    longest = std::max(longest, secondsOf([&] { closed = session.state() == platform::PortalSession::State::stopped; }));
    return closed;
  }));
  EXPECT_LT(longest, quick);
  portal.desktop("Slow", {"0"});
}

// Clipboard text is read up to what a client takes (256 KiB) and for a second at most, and an
// application that pastes and never reads does not hold the host's answer for ever.
TEST(PortalClipboard, ReadsAndPastesAreBoundedInSizeAndTime) {
  StandInPortal portal;
  if (!portal.ready()) GTEST_SKIP() << "no dbus-daemon or stand-in portal";
  auto& session = vztest::portalSession();
  ASSERT_TRUE(portal.share()) << session.why();
  auto clipboard = vztest::waylandBackend().openClipboard(nullptr);
  ASSERT_TRUE(clipboard);
  for (const auto& [copy, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"CopyMany", {"20000000"}}, {"Copy", {"'<stuck>'"}}}) {
    const auto count = clipboard->changeCount();
    portal.desktop(copy, args);
    ASSERT_TRUE(vztest::waitUntil([&] { return clipboard->changeCount() > count; })) << copy;
    EXPECT_FALSE(vztest::waitUntil([&] { return clipboard->text().has_value(); }, 3s)) << copy;
  }
  // What comes next is read as ever.
  portal.desktop("Copy", {"'after them'"});
  EXPECT_TRUE(vztest::waitUntil([&] { return clipboard->text() == "after them"; }, 5s));

  clipboard->setText(std::string(1 << 20, 'y'));
  portal.newCalls();
  portal.desktop("PasteStuck");
  EXPECT_TRUE(vztest::waitUntil([&] { return has(portal.newCalls(), "SelectionWriteDone 0"); }, 15s))
      << "the answer to a paste never read still waits";
}

// Whatever the monitors did around it (changed before, turned after, the host's own display taken
// away with it) and whether a turn ended it, an end of the sharing by the desktop is the user's
// to undo: a client's coming asks nothing and shares nothing, the desktop's own sessions included,
// until the local user shares again.
TEST(PortalSession, AStopIsAStopWhateverTheMonitorsDid) {
  StandInPortal portal;
  if (!portal.ready()) GTEST_SKIP() << "no dbus-daemon or stand-in portal";
  auto& session = vztest::portalSession();
  using Calls = std::vector<std::vector<std::string>>;  // the desktop's calls, each with its arguments
  const std::vector<std::pair<const char*, Calls>> cases{
      {"a Stop, then the monitors change", {{"Stop"}, {"ChangeMode", "640", "480", "false"}}},
      {"the monitors change, then a Stop", {{"ChangeMode", "800", "600", "false"}, {"Stop"}}},
      {"a turn ends the sharing", {{"ChangeMode", "480", "640", "true"}}},
      {"the host's own Stop Sharing", {}},
  };
  for (const auto& [what, calls] : cases) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(portal.share()) << session.why();
    portal.newCalls();
    for (const auto& c : calls) portal.desktop(c[0], {c.begin() + 1, c.end()});
    if (calls.empty()) session.stop();
    ASSERT_TRUE(vztest::waitUntil([&] { return session.state() == platform::PortalSession::State::stopped; }))
        << platform::name(session.state()) << ": " << session.why();
    // A client comes: the capture asks the session to run.
    EXPECT_FALSE(session.ensure(1500ms));
    session.open(false);
    EXPECT_EQ(session.state(), platform::PortalSession::State::stopped) << session.why();
    EXPECT_TRUE(session.streams().empty());
    EXPECT_FALSE(session.injects());
    const auto asked = portal.newCalls();
    EXPECT_FALSE(has(asked, "mutter CreateSession")) << "shared again unasked: " << ::testing::PrintToString(asked);
    EXPECT_FALSE(has(asked, "CreateSession")) << "asked again unasked: " << ::testing::PrintToString(asked);
  }
  // The local user shares again: the desktop asks its user.
  ASSERT_TRUE(portal.share()) << session.why();
  EXPECT_TRUE(has(portal.newCalls(), "Start remote"));
}

// A Stop while no client is connected reaches every user of the grant when it happens: the
// compositor's clipboard session and the made display's sessions are stopped at once, with
// nobody using either.
TEST(PortalSession, AStopWithNoClientEndsTheCompositorsSessionsAtOnce) {
  StandInPortal portal;
  if (!portal.ready()) GTEST_SKIP() << "no dbus-daemon or stand-in portal";
  auto& session = vztest::portalSession();
  ASSERT_TRUE(portal.share()) << session.why();
  auto clipboard = vztest::waylandBackend().compositorClipboard();
  ASSERT_TRUE(clipboard);
  clipboard->changeCount();
  std::string error;
  auto made = vztest::desktop()->makeMonitor("Kuv Plim", &error);
  ASSERT_TRUE(made) << error;
  ASSERT_TRUE(made->setSize(800, 600, 165, 116, &error)) << error;
  std::vector<std::string> calls;
  const auto count = [&](const std::string& call) { return std::count(calls.begin(), calls.end(), call); };
  ASSERT_TRUE(vztest::waitUntil([&] {
    for (auto& c : portal.newCalls()) calls.push_back(c);
    return count("mutter EnableClipboard") == 1 && count("mutter RecordVirtual") == 1;
  }, 10s)) << ::testing::PrintToString(calls);
  calls.clear();

  portal.desktop("Stop");
  EXPECT_TRUE(vztest::waitUntil([&] {
    for (auto& c : portal.newCalls()) calls.push_back(c);
    return count("mutter Stop") == 2;
  }, 3s)) << "the clipboard's and the made display's sessions, stopped: " << ::testing::PrintToString(calls);
  EXPECT_EQ(session.state(), platform::PortalSession::State::stopped);
}

// The dialog waits for the user for minutes: no input call waits with it, pointer motion included.
TEST(PortalSession, InputNeverWaitsForTheDialog) {
  StandInPortal portal;
  if (!portal.ready()) GTEST_SKIP() << "no dbus-daemon or stand-in portal";
  auto& session = vztest::portalSession();
  ASSERT_TRUE(portal.share()) << session.why();
  const auto node = session.streams().at(0).node;
  ASSERT_TRUE(portal.stop());
  portal.newCalls();
  portal.desktop("HoldDialog");
  session.open(true);
  ASSERT_TRUE(vztest::waitUntil([&] { return has(portal.newCalls(), "Start remote"); }));
  ASSERT_EQ(session.state(), platform::PortalSession::State::opening);
  std::atomic<bool> returned{false};
  std::thread client([&] {
    session.pointerMotion(node, 10, 20);
    session.pointerButton(0x110, true);
    session.keyboardKeycode(30, true);
    session.pointerAxis(0, 5, true);
    session.injects();
    session.streams();
    returned = true;
  });
  EXPECT_TRUE(vztest::waitUntil([&] { return returned.load(); }, 2s)) << "an input call waits for the dialog";
  portal.desktop("Answer");
  client.join();
  ASSERT_TRUE(session.ensure(20s)) << session.why();
  session.pointerMotion(node, 10, 20);
  EXPECT_TRUE(has(portal.newCalls(), "NotifyPointerMotionAbsolute 40 10 20"));
}

// A move the portal refuses (its stream went away while the session still runs) is counted with
// the portal's reason, once, and the moves it takes are not.
TEST(PortalSession, ARefusedMoveIsCountedWithItsReason) {
  StandInPortal portal;
  if (!portal.ready()) GTEST_SKIP() << "no dbus-daemon or stand-in portal";
  auto& session = vztest::portalSession();
  ASSERT_TRUE(portal.share()) << session.why();
  const auto node = session.streams().at(0).node;
  session.takeRefusals(nullptr);
  portal.newCalls();
  session.pointerMotion(node, 10, 20);
  std::string why;
  EXPECT_EQ(session.takeRefusals(&why), 0u) << why;
  EXPECT_TRUE(has(portal.newCalls(), "NotifyPointerMotionAbsolute 40 10 20"));
  portal.desktop("EndStream");
  session.pointerMotion(node, 30, 40);
  session.pointerMotion(node, 50, 60);
  EXPECT_EQ(session.takeRefusals(&why), 2u);
  EXPECT_NE(why.find("NotifyPointerMotionAbsolute: Invalid position"), std::string::npos) << why;
  EXPECT_EQ(session.takeRefusals(nullptr), 0u) << "counted again";
  EXPECT_TRUE(portal.newCalls().empty());
}

// The threads of this process now, by name, for a failure's message.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// No thread is in `after` that was not in `before` (another's may have ended meanwhile).
bool noneBeyond(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  return std::includes(before.begin(), before.end(), after.begin(), after.end());
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

// A desktop object let go of while its portal waits for the user at the dialog gives the opening up
// and goes at once, leaving no thread of its own behind.
TEST_F(PortalDesktop, AnObjectLetGoOfAtTheDialogGoesAtOnceWithItsThreads) {
  const auto before = threadNames();
  auto desktop = platform::desktops::makeWayland("test", "GNOME");
  auto grant = desktop->grant();
  grant->open();
  EXPECT_EQ(grant->state(), platform::ScreenPermission::State::opening);
  std::this_thread::sleep_for(2s);  // its request on its way to the dialog, which nobody answers
  grant.reset();
  EXPECT_LT(secondsOf([&] { desktop.reset(); }), 20) << "the object waited for the dialog";
  std::vector<std::string> after;
  EXPECT_TRUE(vztest::waitUntil([&] { return noneBeyond(before, after = threadNames()); }, 20s))
      << "before: " << joined(before) << "\nafter: " << joined(after);
}

// Let go of while its screen and input are held, the object's parts stay for them; once they go
// too, no thread the object started (the session's, the capture's, the keymap's) is left.
TEST_F(PortalDesktop, AnObjectsPartsLastAsLongAsWhatItHandedOut) {
  auto yes = approver(false);
  const auto before = threadNames();
  auto desktop = platform::desktops::makeWayland("test", "GNOME");
  ASSERT_TRUE(desktop->grant()->ensure(60s)) << desktop->grant()->why();
  auto screen = desktop->screen();
  ASSERT_TRUE(screen);
  ASSERT_TRUE(vztest::waitUntil([&] { return !screen->monitors().empty(); }, 20s));
  auto input = desktop->input();
  ASSERT_TRUE(input);
  desktop.reset();
  EXPECT_FALSE(screen->monitors().empty()) << "the screen lost its capture with the object";
  input->moveTo(10, 10);
  EXPECT_EQ(input->refused(nullptr), 0u);
  input.reset();
  screen.reset();
  std::vector<std::string> after;
  EXPECT_TRUE(vztest::waitUntil([&] { return noneBeyond(before, after = threadNames()); }, 20s))
      << "before: " << joined(before) << "\nafter: " << joined(after);
}

}  // namespace
