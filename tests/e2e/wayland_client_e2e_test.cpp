// The client's windows on a Wayland desktop: a headless compositor (tests/e2e/wayland/desktop.sh)
// shows the client's window through Qt's Wayland platform, against a host on Xvfb. A user at the
// desktop (remote.py, through the compositor's own remote-desktop interface) looks at the window
// through the compositor's screencast, points, clicks, scrolls, types, presses the desktop's own
// shortcut key and copies; what the window sends arrives in the host's X server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include "tests/e2e/HostLink.h"
#include "tests/e2e/TwoMonitorHost.h"
#include "tests/e2e/wayland/OtherDesktops.h"
#include "tests/e2e/wayland/WaylandDesktop.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/Peers.h"
#include "tests/support/XClient.h"  // X11 last: its macros clash with kit names

using namespace std::chrono_literals;
using vztest::Box;
using vztest::Env;
using vztest::LineProcess;
using vztest::Remote;
using vztest::RGB;
using vztest::WaylandDesktop;

namespace {

// The X events a host window received, read as they come.
struct HostEvents {
  Display* d;
  bool button = false, wheel = false;
  std::vector<unsigned> keys;
  void read() {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ButtonPress) (e.xbutton.button >= 4 && e.xbutton.button <= 7 ? wheel : button) = true;
      if (e.type == KeyPress) keys.push_back(e.xkey.keycode);
    }
  }
  bool key(const char* keysym) {
    read();
    const unsigned code = XKeysymToKeycode(d, XStringToKeysym(keysym));
    return std::find(keys.begin(), keys.end(), code) != keys.end();
  }
};

// The client's environment on the desktop: its variables, a home of its own, no X display.
Env clientEnv(const WaylandDesktop& desktop, const vztest::TempDir& home) {
  Env env = desktop.env();
  env.insert(env.end(), {{"XDG_CONFIG_HOME", (home.path() / "config").string()},
                         {"SDL_VIDEODRIVER", "dummy"},
                         {"SDL_AUDIODRIVER", "dummy"},
                         {"QT_QPA_PLATFORM", ""}});
  return env;
}

std::string hostClipboard(const std::string& display) {
  return vztest::run({"xclip", "-o", "-selection", "clipboard"}, {{"DISPLAY", display}});
}

}  // namespace

TEST(WaylandClientE2E, TheWindowShowsThePictureAndItsInputAndClipboardReachTheHost) {
  if (!vztest::haveProgram("Xvfb") || !vztest::haveProgram("xclip")) GTEST_SKIP() << "Xvfb or xclip missing";
  WaylandDesktop desktop(Env{{"MONITORS", "1280x800"}});
  VZ_NEED_DESKTOP(desktop);

  // The host's screen: orange on the left half, green on the right.
  vztest::XServer hostX{1280, 720};
  ASSERT_TRUE(hostX.ready());
  vztest::XClient painter;
  ASSERT_TRUE(painter.ok());
  Display* d = painter.display();
  const RGB orange{0xe0, 0x80, 0x20}, green{0x20, 0xc0, 0x40};
  Window left = painter.window("left", "Target", 0xe08020, 0, 0, 640, 720);
  Window right = painter.window("right", "Target", 0x20c040, 640, 0, 640, 720);
  for (Window w : {left, right}) XSelectInput(d, w, KeyPressMask | ButtonPressMask);
  XSetInputFocus(d, left, RevertToParent, CurrentTime);
  XSync(d, False);
  HostEvents events{d};
  vztest::HostProcess host(hostX.name(), {"--source", "display"}, {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  ASSERT_FALSE(host.link.empty()) << host->text();

  Remote remote(desktop.env());
  ASSERT_TRUE(remote.ready());
  vztest::TempDir home;
  LineProcess client(
      {VZ_VUZORUD, "--link", host.link, "--name", "Desk", "--state", (home.path() / "state").string(), "--system-keys"},
      clientEnv(desktop, home));
  EXPECT_TRUE(client.waitForText("windows: on Wayland (", 20s)) << client.text();
  ASSERT_TRUE(client.waitForText("session: welcome from ", 20s)) << client.text();

  // The picture, seen through the compositor: both halves side by side, of the host's shape, in
  // the same place on two shots in a row (the window settles its size after its first pictures).
  const auto shot = (home.path() / "shot.rgb").string();
  Box o, g;
  vztest::waitUntil(
      [&] {
        if (remote("shot " + shot).rfind("shot ", 0) != 0) return false;
        const Box before = o;
        o = boxOf(shot, remote.width, remote.height, orange);
        g = boxOf(shot, remote.width, remote.height, green);
        return o.width() > 200 && g.width() > 200 && o.x0 == before.x0 && o.y0 == before.y0 &&
               o.width() == before.width() && o.height() == before.height();
      },
      30s);
  ASSERT_TRUE(o.found() && g.found()) << client.text();
  EXPECT_NEAR(o.x1 + 2, g.x0, 4);
  EXPECT_NEAR(o.y0, g.y0, 4);
  EXPECT_NEAR(double(g.x1 - o.x0) / o.height(), 16.0 / 9.0, 0.05);

  // The pointer a quarter across the picture lands a quarter across the host's screen.
  const int px = o.x0 + (g.x1 - o.x0) / 4, py = o.y0 + o.height() / 2;
  auto hostPointer = [&] { return painter.pointer(); };
  bool moved = vztest::waitUntil(
      [&] {
        remote("move " + std::to_string(px) + " " + std::to_string(py));
        remote("move " + std::to_string(px + 1) + " " + std::to_string(py));
        auto [hx, hy] = hostPointer();
        return std::abs(hx - 320) < 12 && std::abs(hy - 360) < 12;
      },
      10s);
  EXPECT_TRUE(moved) << "host pointer " << hostPointer().first << "," << hostPointer().second << " after " << px << ","
                     << py << " in the picture " << o.x0 << "," << o.y0 << " to " << g.x1 << "," << g.y1 << "\n"
                     << client.text();

  // A click, a wheel step and a key; and Super, which the compositor keeps for itself unless
  // the window asked for its shortcuts.
  EXPECT_TRUE(client.waitForText("system keys: the compositor hands its shortcuts to this window", 10s))
      << client.text();
  remote("click");
  remote("scroll 1");
  remote("keys 48");   // b
  remote("keys 125");  // Super
  EXPECT_TRUE(vztest::waitUntil([&] { return events.read(), events.button && events.wheel; }, 10s));
  EXPECT_TRUE(vztest::waitUntil([&] { return events.key("b") && events.key("Super_L"); }, 10s)) << client.text();

  // The clipboard, both ways, while the window is the active one.
  EXPECT_EQ(remote("copy copied on the desktop"), "copied");
  EXPECT_TRUE(vztest::waitUntil([&] { return hostClipboard(hostX.name()) == "copied on the desktop"; }, 10s))
      << client.text();
  vztest::run({"sh", "-c", "printf 'copied on the host' | xclip -selection clipboard -i"}, {{"DISPLAY", hostX.name()}});
  EXPECT_TRUE(client.waitForText("clipboard: took 18 character(s) from the host", 10s)) << client.text();
  EXPECT_EQ(remote("paste"), "paste copied on the host");

  // Mouse capture (Ctrl+Alt+M): the compositor holds the pointer still and its motion goes to
  // the host as relative motion.
  remote("keys 29+56+50");
  ASSERT_TRUE(client.waitForText("mouse: the compositor holds the pointer", 10s)) << client.text();
  const int startX = hostPointer().first;
  for (int i = 0; i < 10; ++i) remote("rel -10 0");
  EXPECT_TRUE(vztest::waitUntil([&] { return hostPointer().first < startX - 50; }, 10s))
      << startX << " -> " << hostPointer().first << "\n"
      << client.text();
}

// GNOME Shell asks its user before it passes its shortcuts to a program, and remembers the
// answer in the desktop's permission store: a "no" there answers the window's request at once.
// The shortcuts then stay on this computer, and the window says so.
TEST(WaylandClientE2E, ARefusedShortcutRequestLeavesTheShortcutsHereAndSaysSo) {
  if (!vztest::haveProgram("Xvfb") || !vztest::haveProgram("gnome-shell"))
    GTEST_SKIP() << "Xvfb or gnome-shell missing";
  // The desktop knows the program by its entry, which the window's application id names.
  WaylandDesktop desktop(Env{{"SHELL_KIND", "gnome-shell"}, {"MONITORS", "1280x800"}},
                         {{".local/share/applications/org.vuzorud.vuzorud.desktop",
                           "[Desktop Entry]\nType=Application\nName=Kuv Plim\nExec=vuzorud\n"}});
  VZ_NEED_DESKTOP(desktop);
  std::map<std::string, std::string> busEnv(desktop.env().begin(), desktop.env().end());
  int status = -1;
  vztest::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.impl.portal.PermissionStore", "--object-path",
               "/org/freedesktop/impl/portal/PermissionStore", "--method",
               "org.freedesktop.impl.portal.PermissionStore.SetPermission", "gnome", "true", "shortcuts-inhibitor",
               "org.vuzorud.vuzorud.desktop", "['DENIED']"},
              busEnv, &status);
  ASSERT_EQ(status, 0);
  Remote remote(desktop.env());
  ASSERT_TRUE(remote.ready()) << remote.text();
  remote("keys 1");  // the shell starts in its overview: Escape leaves it

  vztest::XServer hostX{1280, 720};
  ASSERT_TRUE(hostX.ready());
  vztest::HostProcess host(hostX.name(), {"--source", "test-pattern"}, {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  ASSERT_FALSE(host.link.empty()) << host->text();
  vztest::TempDir home;
  LineProcess client(
      {VZ_VUZORUD, "--link", host.link, "--name", "Desk", "--state", (home.path() / "state").string(), "--system-keys"},
      clientEnv(desktop, home));
  ASSERT_TRUE(client.waitForText("session: welcome from ", 20s)) << client.text();
  EXPECT_TRUE(client.waitForText("system keys: asked the compositor for its shortcuts", 10s)) << client.text();
  EXPECT_TRUE(client.waitForText("system keys: the compositor keeps its shortcuts", 10s)) << client.text();
  EXPECT_TRUE(client.waitForText("system keys off", 5s)) << client.text();
  EXPECT_FALSE(client.waitForText("the compositor hands its shortcuts", 0s)) << client.text();
}

namespace {

// A host with two displays side by side on Xvfb, and a client on the Wayland desktop that shows
// the second in a window of its own, up to its first picture there.
struct ExtraDisplaySetup {
  WaylandDesktop desktop{Env{{"MONITORS", "1280x800"}}};
  std::unique_ptr<vztest::TwoMonitorHost> two;
  vztest::TempDir home;
  std::unique_ptr<LineProcess> client;

  // The host runs and shows its pairing link, or what went wrong.
  ::testing::AssertionResult startHost() {
    two = std::make_unique<vztest::TwoMonitorHost>();
    return two->ready();
  }
  vztest::HostProcess& host() { return *two->host; }
  // True once the extra display's window shows its first picture.
  bool startClient() {
    client = std::make_unique<LineProcess>(
        std::vector<std::string>{VZ_VUZORUD, "--link", host().link, "--name", "Desk", "--state",
                                 (home.path() / "state").string(), "--service", two->service.base_url(),
                                 "--allow-loopback", "--extra-displays"},
        clientEnv(desktop, home));
    return client->waitForText("session: welcome from ", 30s) && client->waitForText("): a window of ", 20s) &&
           client->waitForText(": first picture, ", 20s);
  }
  // The host, the desktop's input and the client up to its first picture there; the new window
  // has the keyboard.
  ::testing::AssertionResult startWithInput() {
    if (auto up = startHost(); !up) return up;
    remote = std::make_unique<Remote>(desktop.env());
    if (!remote->ready()) return ::testing::AssertionFailure() << "the desktop's input did not start";
    if (!startClient()) return ::testing::AssertionFailure() << text();
    std::this_thread::sleep_for(1s);
    return ::testing::AssertionSuccess();
  }
  std::string text() { return (client ? client->text() : "") + (two && two->host ? host()->text() : "no host"); }
  std::unique_ptr<Remote> remote;
};

}  // namespace

// The compositor takes no aspect hints: the extra display's window answers a resize with the
// display's shape, whichever side the user drags (the compositor's keyboard resize here).
TEST(WaylandClientE2E, AnExtraDisplayWindowKeepsItsShapeWhenResized) {
  if (!vztest::haveProgram("Xvfb") || !vztest::haveProgram("xrandr")) GTEST_SKIP() << "Xvfb or xrandr missing";
  ExtraDisplaySetup setup;
  VZ_NEED_DESKTOP(setup.desktop);
  ASSERT_TRUE(setup.startWithInput());
  auto& client = *setup.client;
  auto& remote = *setup.remote;

  // Wider by the right edge, then taller by the bottom edge (Alt+F8, arrows, Return): each time
  // the other side follows, and the window grows.
  // The sizes the window settled at with its shape, from line `from` on.
  auto kept = [&](std::size_t from) {
    std::vector<std::pair<int, int>> sizes;
    auto lines = client.lines();
    for (std::size_t i = from; i < lines.size(); ++i)
      if (auto at = lines[i].find(": resized to "); at != std::string::npos) {
        int w = 0, h = 0;
        std::sscanf(lines[i].c_str() + at + 13, "%dx%d", &w, &h);
        sizes.push_back({w, h});
      }
    return sizes;
  };
  // From the size the window answered with as it opened, if it had to: never back to it.
  const auto opened = kept(0);
  std::pair<int, int> before = opened.empty() ? std::pair{0, 0} : opened.back();
  for (const char* arrow : {"106", "108"}) {
    SCOPED_TRACE(arrow);
    const auto from = client.lines().size();
    // A loaded compositor can miss the arrows when they come before its keyboard resize has begun:
    // then the whole resize is asked again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      remote("keys 56+66");
      for (int i = 0; i < 8; ++i) remote(std::string("keys ") + arrow);
      remote("keys 28");
      // Grown in both directions, and settled (no answer for half a second).
      std::size_t seen = 0;
      if (vztest::waitUntil(
              [&] {
                auto sizes = kept(from);
                const bool settled = !sizes.empty() && sizes.size() == seen &&
                                     sizes.back().first > before.first && sizes.back().second > before.second;
                seen = sizes.size();
                return settled;
              },
              15s, [] { std::this_thread::sleep_for(500ms); }))
        break;
    }
    auto sizes = kept(from);
    ASSERT_FALSE(sizes.empty()) << client.text();
    auto [w, h] = sizes.back();
    EXPECT_NEAR(double(w) / h, 800.0 / 600.0, 0.01) << w << "x" << h;
    EXPECT_GT(w, before.first) << client.text();
    EXPECT_GT(h, before.second);
    before = {w, h};
  }
}

// Closing the extra display's window as a user does (the compositor's Alt+F4) ends that
// display's session alone: its bye reaches the host, and the program and its main session go on.
TEST(WaylandClientE2E, ClosingAnExtraDisplayWindowEndsOnlyItsSession) {
  if (!vztest::haveProgram("Xvfb") || !vztest::haveProgram("xrandr")) GTEST_SKIP() << "Xvfb or xrandr missing";
  ExtraDisplaySetup setup;
  VZ_NEED_DESKTOP(setup.desktop);
  ASSERT_TRUE(setup.startWithInput());
  const auto closed = [&](std::chrono::seconds limit) {
    return setup.client->waitForText(": its window was closed", limit);
  };
  // A loaded compositor can miss the keys: they are pressed again while the window stays.
  for (int attempt = 0; attempt < 3 && !closed(0s); ++attempt) {
    (*setup.remote)("keys 56+62");
    closed(5s);
  }
  ASSERT_TRUE(closed(0s)) << setup.text();
  const auto byes = [&] {
    return setup.host()->count([](const std::string& l) { return l.find("session: client said bye (") != l.npos; });
  };
  EXPECT_TRUE(vztest::waitUntil([&] { return byes() == 1; }, 10s)) << setup.text();
  EXPECT_FALSE(setup.client->waitForText("session view: dismantled", 2s)) << "the main session ended\n" << setup.text();
  EXPECT_FALSE(setup.client->wait(0s)) << "the program ended\n" << setup.text();
  EXPECT_EQ(byes(), 1) << setup.text();
}

// On a Wayland desktop too, Ctrl-C and SIGTERM quit a client that streams, with a second host
// display in a window of its own or without: every session ends with its bye, so the host logs
// each end, and the program ends within 5 s.
TEST(WaylandClientE2E, ASignalEndsEverySessionWithItsByeAndThenTheProgram) {
  if (!vztest::haveProgram("Xvfb") || !vztest::haveProgram("xrandr")) GTEST_SKIP() << "Xvfb or xrandr missing";
  WaylandDesktop desktop(Env{{"MONITORS", "1280x800"}});
  VZ_NEED_DESKTOP(desktop);
  const struct {
    int signal;
    bool extra;
  } cases[] = {{SIGTERM, false}, {SIGINT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra ? "SIGINT, with an extra display" : "SIGTERM");
    vztest::TwoMonitorHost two;
    ASSERT_TRUE(two.ready());
    auto [service, host] = std::tie(two.service, *two.host);
    vztest::TempDir home;
    std::vector<std::string> args{VZ_VUZORUD, "--link", host.link, "--name", "Desk", "--state",
                                  (home.path() / "state").string(), "--service", service.base_url(),
                                  "--allow-loopback"};
    if (c.extra) args.push_back("--extra-displays");
    LineProcess client(args, clientEnv(desktop, home));
    ASSERT_TRUE(client.waitForText("session: welcome from ", 30s)) << client.text() << host->text();
    if (c.extra) {
      ASSERT_TRUE(client.waitForText(": first picture, ", 20s)) << client.text();
    }
    std::this_thread::sleep_for(1s);  // the windows shown

    client.signal(c.signal);
    two.expectQuitWithByes(client, c.extra ? 2 : 1);
  }
}

// The compositor sizes a new window as it maps it: the extra display's window asks for its stream
// once that first size has settled, so the host starts the stream at one size and keeps it.
TEST(WaylandClientE2E, AnExtraDisplayWindowAsksForItsStreamAtItsSettledSize) {
  if (!vztest::haveProgram("Xvfb") || !vztest::haveProgram("xrandr")) GTEST_SKIP() << "Xvfb or xrandr missing";
  ExtraDisplaySetup setup;
  VZ_NEED_DESKTOP(setup.desktop);
  ASSERT_TRUE(setup.startHost());
  ASSERT_TRUE(setup.startClient()) << setup.text();
  // The host's lines from the extra display's hello on: its stream starts once and stays.
  std::this_thread::sleep_for(3s);
  auto lines = setup.host()->lines();
  std::size_t hello = 0;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(", an extra session for display ") != std::string::npos) hello = i;
  ASSERT_GT(hello, 0u) << setup.text();
  int restarts = 0;
  for (std::size_t i = hello; i < lines.size(); ++i)
    if (lines[i].find("session: stream now ") != std::string::npos) ++restarts;
  EXPECT_EQ(restarts, 0) << setup.text();
}

// A Wayland window cannot choose its place: the put-away panel takes its size, the compositor
// places it, and the log names no corner the panel never got.
TEST(WaylandClientE2E, ThePutAwayPanelIsPlacedByTheCompositorAndTheLogSaysSo) {
  if (!vztest::haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb missing";
  WaylandDesktop desktop(Env{{"MONITORS", "1280x800"}});
  VZ_NEED_DESKTOP(desktop);
  vztest::XServer hostX{1280, 720};
  ASSERT_TRUE(hostX.ready());
  vztest::HostProcess host(hostX.name(), {"--source", "display"}, {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  ASSERT_FALSE(host.link.empty()) << host->text();
  vztest::TempDir home;
  LineProcess client({VZ_VUZORUD, "--link", host.link, "--name", "Desk", "--state", (home.path() / "state").string(),
                      "--close-after", "3"},
                     clientEnv(desktop, home));
  ASSERT_TRUE(client.waitForText("session: welcome from ", 20s)) << client.text();
  EXPECT_TRUE(client.waitForText(
      "where the desktop puts it (this desktop lets no window choose its place: it has no layer shell)", 15s))
      << client.text();
  EXPECT_FALSE(client.waitForText("the small window at ", 0s)) << client.text();
  EXPECT_FALSE(client.waitForText("session: ended", 1s)) << client.text();
}

namespace {

// A client on `desktop` that puts its session away 3 s after it starts (on a busy machine, before
// the host's welcome), against a host on an Xvfb display of its own, which shows black: so does
// the panel, for the host's picture.
struct PutAway {
  explicit PutAway(const WaylandDesktop& desktop)
      : host(hostX.name(), {"--source", "display"}, {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}),
        client({VZ_VUZORUD, "--link", host.link, "--name", "Desk", "--state", (home.path() / "state").string(),
                "--close-after", "3"},
               clientEnv(desktop, home)) {}
  vztest::XServer hostX{1280, 720};
  vztest::HostProcess host;
  vztest::TempDir home;
  LineProcess client;
};

// A 16:9 picture's panel, 20 px inside the bottom-right corner of a 1920x1080 output: 320x180
// at 1580,880 from the top left, as the log gives it.
const Box kCorner{1580, 880, 1899, 1059};

// The panel put away in the desktop's overlay layer, and at the corner in the picture's shape: at
// once, or once the first picture came (a session put away before the host's welcome has the
// window's shape until then).
bool atTheCorner(LineProcess& client) {
  const auto put = client.waitForText("stow: put away, the small window at ", 30s);
  auto there = [](const std::string& l) {
    return l.find(" stow: ") != std::string::npos && l.find("at 1580,880 320x180") != std::string::npos;
  };
  return put && put->find("in the desktop's overlay layer") != std::string::npos && client.waitFor(there, 30s);
}

LineProcess fullScreenWindow(const WaylandDesktop& desktop) {
  return LineProcess({"/usr/bin/python3", vztest::waylandTools + "/gtk_window.py", "vz.full", "--fullscreen"},
                     desktop.env());
}

}  // namespace

// KDE Plasma offers the layer shell: the put-away panel sits at the corner asked, over a window
// that went full screen after it. A click just above the panel goes to that window; one on the
// panel reaches the panel and takes the session up again.
TEST(WaylandClientE2E, OnKdeThePutAwayPanelSitsAtItsCornerAboveAFullScreenWindow) {
  if (!vztest::haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb missing";
  auto desktop = vztest::kdeDesktop(Env{{"OUTPUTS", "1"}});
  VZ_NEED_DESKTOP(*desktop);
  // A pointer first: the desktop's seat has one only once a device moves it.
  LineProcess pointer({"/usr/bin/python3", vztest::waylandTools + "/portal_pointer.py"}, desktop->env());
  ASSERT_TRUE(pointer.waitForText("ready", 30s)) << pointer.text();
  PutAway run(*desktop);
  ASSERT_FALSE(run.host.link.empty()) << run.host->text();
  ASSERT_TRUE(atTheCorner(run.client)) << run.client.text();
  auto window = fullScreenWindow(*desktop);
  ASSERT_TRUE(window.waitForText("shown", 20s)) << window.text();
  const int middle = (kCorner.x0 + kCorner.x1) / 2;
  pointer.write("click " + std::to_string(middle) + " " + std::to_string(kCorner.y0 - 20));
  ASSERT_TRUE(pointer.waitForText("clicked", 10s)) << pointer.text();
  EXPECT_FALSE(run.client.waitForText("stow: taken up again", 2s)) << run.client.text();
  pointer.write("click " + std::to_string(middle) + " " + std::to_string((kCorner.y0 + kCorner.y1) / 2));
  EXPECT_TRUE(run.client.waitForText("stow: taken up again", 15s)) << run.client.text();
}

// sway offers the layer shell too, but no pointer here: the desktop's own screenshot shows the
// panel (the host's black picture) at the corner asked, over a window that went full screen
// after it (GTK's light background everywhere else).
TEST(WaylandClientE2E, OnSwayThePutAwayPanelSitsAtItsCornerAboveAFullScreenWindow) {
  if (!vztest::haveProgram("Xvfb") || !vztest::haveProgram("grim")) GTEST_SKIP() << "Xvfb or grim missing";
  auto desktop = vztest::swayDesktop(true);
  VZ_NEED_DESKTOP(*desktop);
  PutAway run(*desktop);
  ASSERT_FALSE(run.host.link.empty()) << run.host->text();
  ASSERT_TRUE(atTheCorner(run.client)) << run.client.text();
  auto window = fullScreenWindow(*desktop);
  ASSERT_TRUE(window.waitForText("shown", 20s)) << window.text();
  const std::map<std::string, std::string> env(desktop->env().begin(), desktop->env().end());
  vztest::TempDir shots;
  const auto shot = (shots.path() / "shot.rgb").string();
  Box dark, light;
  // Until the full-screen window covers the output everywhere but at the panel.
  vztest::waitUntil(
      [&] {
        const std::string ppm = vztest::run({"grim", "-t", "ppm", "-"}, env);
        const std::string header = "P6\n1920 1080\n255\n";
        if (ppm.compare(0, header.size(), header) != 0) return false;
        std::ofstream(shot, std::ios::binary) << ppm.substr(header.size());
        if (const char* dir = std::getenv("VZ_SCREENSHOT_DIR"))
          std::ofstream(std::string(dir) + "/sway-panel.ppm", std::ios::binary) << ppm;
        dark = vztest::boxOf(shot, 1920, 1080, RGB{0, 0, 0});
        light = vztest::boxOf(shot, 1920, 1080, RGB{250, 250, 250});
        return light.found() && light.x0 == 0 && light.y0 == 0 && light.x1 >= 1918 && light.y1 >= 1078;
      },
      20s, [] { std::this_thread::sleep_for(300ms); });
  EXPECT_TRUE(light.found() && light.x0 == 0 && light.x1 >= 1918) << "no full-screen window";
  EXPECT_NEAR(dark.x0, kCorner.x0, 3);
  EXPECT_NEAR(dark.y0, kCorner.y0, 3);
  EXPECT_NEAR(dark.x1, kCorner.x1, 3);
  EXPECT_NEAR(dark.y1, kCorner.y1, 3);
}
