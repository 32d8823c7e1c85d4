// The whole application on a desktop of its own (Xvfb, openbox and a tray host), as a user
// meets it: after a login launch the tray's connect item opens the client, which pairs and
// streams under the name given; during a session the tray menu stays open and its Disconnect
// drops the device; a second host display opens in a window of its own that keeps the
// display's shape as it is resized.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <thread>
#include <tuple>

#include "tests/e2e/HostLink.h"
#include "tests/e2e/TwoMonitorHost.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/XClient.h"  // X11 last: its macros clash with kit names

using namespace std::chrono_literals;
using vztest::LineProcess;

namespace {

// Xvfb with openbox and a tray host, where the program under test shows its windows.
class Desktop {
 public:
  Desktop(int width, int height) : server_(width, height, true) {
    if (server_.ready())
      tray_ = vztest::Process({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                               "--height", "24", "--SetDockType", "true", "--transparent", "false"},
                              {{"DISPLAY", server_.name()}});
    vztest::waitUntil([&] { return run("xwininfo -root -tree").find("(\"panel\" \"trayer\")") != std::string::npos; });
  }
  bool ready() const { return server_.ready(); }
  const std::string& name() const { return server_.name(); }
  std::string run(const std::string& command) { return vztest::run({"sh", "-c", command}, {{"DISPLAY", name()}}); }

  // The program's tray icon once the tray has embedded it and laid it out: its centre on the
  // screen, the same a second later (the tray may move an icon it has just embedded).
  std::optional<std::pair<int, int>> trayIcon(std::chrono::milliseconds limit) {
    std::optional<std::pair<int, int>> at, before;
    vztest::waitUntil([&] {
      before = std::exchange(at, iconNow());
      return at && at == before;
    }, limit, [] { std::this_thread::sleep_for(1s); });
    return at && at == before ? at : std::nullopt;
  }
  std::optional<std::pair<int, int>> iconNow() {
    std::istringstream tree(run("xwininfo -root -tree"));
    bool inTray = false;
    for (std::string line; std::getline(tree, line);) {
      if (line.find("(\"panel\" \"trayer\")") != std::string::npos) inTray = true;
      if (!inTray || line.find("(\"vuzorud\" \"vuzorud\")") == std::string::npos) continue;
      int w = 0, h = 0, x = 0, y = 0, ax = 0, ay = 0;
      const auto size = line.find_last_of(')') + 1;
      if (std::sscanf(line.c_str() + size, " %dx%d+%d+%d +%d+%d", &w, &h, &x, &y, &ax, &ay) == 6 && w > 4)
        return std::pair{ax + w / 2, ay + h / 2};
    }
    return std::nullopt;
  }

  // Clicks the tray icon; the menu's window, once it shows.
  std::string openTrayMenu(std::pair<int, int> icon) {
    const auto before = visibleWindows();
    run("xdotool mousemove " + std::to_string(icon.first) + " " + std::to_string(icon.second) + " click 1");
    std::string menu;
    vztest::waitUntil([&] {
      for (const auto& id : visibleWindows())
        if (std::find(before.begin(), before.end(), id) == before.end()) menu = id;
      return !menu.empty();
    }, 15s);  // a loaded machine can take seconds to map a menu
    return menu;
  }
  bool viewable(const std::string& window) {
    return run("xwininfo -id " + window).find("Map State: IsViewable") != std::string::npos;
  }

  // The first visible window whose name matches, once there is one.
  std::string window(const std::string& pattern, std::chrono::milliseconds limit) {
    std::string id;
    vztest::waitUntil([&] {
      std::istringstream(run("xdotool search --onlyvisible --name '" + pattern + "'")) >> id;
      return !id.empty();
    }, limit);
    return id;
  }
  std::map<std::string, int> geometry(const std::string& window) {
    std::map<std::string, int> g;
    std::istringstream lines(run("xdotool getwindowgeometry --shell " + window));
    for (std::string line; std::getline(lines, line);)
      if (auto eq = line.find('='); eq != std::string::npos) g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    return g;
  }

 private:
  std::string name_() const { return server_.name(); }
  std::vector<std::string> visibleWindows() {
    std::vector<std::string> out;
    std::istringstream ids(run("xdotool search --onlyvisible --class vuzorud"));
    for (std::string id; ids >> id;) out.push_back(id);
    return out;
  }

  vztest::XServer server_;
  vztest::Process tray_;
};

bool haveDesktopTools() {
  for (const char* tool : {"Xvfb", "openbox", "trayer", "xdotool", "xwininfo", "zbarimg", "ffmpeg"})
    if (!vztest::haveProgram(tool)) return false;
  return true;
}

// The program with its windows on `desktop`, the tray reached through X (no D-Bus tray).
std::unique_ptr<LineProcess> program(Desktop& desktop, const std::filesystem::path& home, std::vector<std::string> args,
                                     std::vector<std::pair<std::string, std::string>> env = {}) {
  args.insert(args.begin(), VZ_VUZORUD);
  auto all = vztest::appEnvironment(desktop.name(), home, true);
  all.push_back({"DBUS_SESSION_BUS_ADDRESS", "disabled:"});
  all.insert(all.end(), env.begin(), env.end());
  return std::make_unique<LineProcess>(args, all);
}



// A host that hands out a pairing link through the project's service and approves any device,
// and a desktop of 1280 by 800 where the program under test was launched at login: no client
// window, only its tray icon, and its state in its own home.
struct LoginLaunchAndAHost {
  vztest::XServer hostX{640, 480};
  vztest::ServiceProcess service;
  vztest::HostProcess host{hostX.name(), {"--source", "test-pattern", "--auto-approve-pairing"}, {}, service.base_url()};
  Desktop desktop{1280, 800};
  vztest::TempDir home;
  std::string state = (home / "state").string();
  std::unique_ptr<LineProcess> app;

  // False, with the reason, when a piece did not start.
  ::testing::AssertionResult start() {
    if (!hostX.ready() || !desktop.ready()) return ::testing::AssertionFailure() << "no Xvfb";
    if (!host.link.starts_with("vuzorud://pair?")) return ::testing::AssertionFailure() << host->text();
    app = program(desktop, home.path(),
                  {"--state", state, "--service", service.base_url(), "--allow-loopback", "--name", "Laptop"},
                  {{"VUZORUD_LOGIN_ITEM", "1"}});
    return ::testing::AssertionSuccess();
  }
};

}  // namespace

// While a device streams, the log and the session's figures change all the time: the open tray
// menu stays open through them, and its Disconnect item ends the session.
TEST(AppShellE2E, TheTrayMenuStaysOpenDuringASessionAndItsDisconnectEndsIt) {
  if (!haveDesktopTools()) GTEST_SKIP() << "Xvfb, openbox, trayer, xdotool, zbarimg or ffmpeg missing";
  Desktop desktop(1280, 800);
  ASSERT_TRUE(desktop.ready());
  vztest::TempDir home;
  auto host = program(desktop, home.path(), {"--tcp-listen", "127.0.0.1:0", "--source", "test-pattern", "--state",
                                      (home / "state").string()});
  auto listening = host->waitForText("link: listening at ", 20s);
  ASSERT_TRUE(listening) << host->text();
  const auto link = listening->substr(listening->find("vuzorud://"));
  auto client = vztest::testClient(link, "Tablet", {"--quiet-frames"});
  client->write("send " + vztest::hello("Tablet", {}));
  ASSERT_TRUE(vztest::waitControl(*client, zuzoze::ControlMessage::Kind::welcome, 15s)) << client->text() << host->text();
  ASSERT_TRUE(host->waitForText("stats: ", 10s)) << host->text();

  const auto icon = desktop.trayIcon(20s);
  ASSERT_TRUE(icon) << host->text();
  const auto menu = desktop.openTrayMenu(*icon);
  ASSERT_FALSE(menu.empty()) << host->text();
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(desktop.viewable(menu)) << "the menu closed while it was open";
  // "Connect to a Computer…", then past the two notes to "Disconnect Tablet".
  desktop.run("xdotool key Down Down Return");
  const auto bye = vztest::waitControl(*client, zuzoze::ControlMessage::Kind::bye, 10s);
  ASSERT_TRUE(bye) << client->text() << host->text();
  EXPECT_EQ(bye->as<std::string>(), "disconnected from the host");
}

// A host with two displays: the client shows the second in a window of its own, which keeps the
// display's shape as it grows and shrinks.
TEST(AppShellE2E, ASecondHostDisplayOpensInAWindowThatKeepsItsShapeWhenResized) {
  if (!haveDesktopTools() || !vztest::haveProgram("xrandr")) GTEST_SKIP() << "desktop tools or xrandr missing";
  vztest::XServer hostX{1600, 600};
  ASSERT_TRUE(hostX.ready());
  vztest::run({"xrandr", "--setmonitor", "LEFT", "800/200x600/150+0+0", "screen"}, {{"DISPLAY", hostX.name()}});
  vztest::run({"xrandr", "--setmonitor", "RIGHT", "800/200x600/150+800+0", "none"}, {{"DISPLAY", hostX.name()}});
  vztest::XClient painter;  // on the host's screen: grey on the left, orange on the right
  ASSERT_TRUE(painter.ok());
  painter.window("left", "Left", 0x404040, 0, 0, 800, 600);
  painter.window("right", "Right", 0xe08020, 800, 0, 800, 600);
  XSync(painter.display(), False);

  vztest::ServiceProcess service;
  vztest::HostProcess host(hostX.name(), {"--source", "display", "--auto-approve-pairing"}, {}, service.base_url());
  ASSERT_TRUE(host.link.starts_with("vuzorud://pair?")) << host->text();

  Desktop desktop(1280, 800);
  ASSERT_TRUE(desktop.ready());
  vztest::TempDir home;
  auto app = program(desktop, home.path(), {"--state", (home / "state").string(), "--service", service.base_url(),
                                     "--allow-loopback", "--name", "Laptop", "--link", host.link, "--extra-displays"});
  ASSERT_TRUE(app->waitForText("session: welcome from ", 30s)) << app->text() << host->text();
  const auto opened = app->waitForText("): a window of ", 20s);
  ASSERT_TRUE(opened) << app->text() << host->text();
  const auto from = opened->find(" (") + 2;
  const auto name = opened->substr(from, opened->find("): a window") - from);
  ASSERT_TRUE(app->waitForText(": first picture, ", 20s)) << app->text() << host->text();
  const auto window = desktop.window(name + "$", 10s);
  ASSERT_FALSE(window.empty()) << app->text();
  // The window takes the picture's shape once it has the picture.
  auto g = desktop.geometry(window);
  auto shapeOf = [&] { return g["HEIGHT"] > 0 ? double(g["WIDTH"]) / g["HEIGHT"] : 0.0; };
  vztest::waitUntil([&] {
    g = desktop.geometry(window);
    return std::abs(shapeOf() - 800.0 / 600.0) <= 0.02;
  });
  const double shape = shapeOf();
  EXPECT_NEAR(shape, 800.0 / 600.0, 0.02) << g["WIDTH"] << "x" << g["HEIGHT"];

  // Larger, then smaller, each time asked for a wider shape than the display's.
  for (auto [w, h] : {std::pair{1000, 600}, std::pair{420, 240}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    desktop.run("xdotool windowmove --sync " + window + " 20 40 windowsize --sync " + window + " " + std::to_string(w) +
                " " + std::to_string(h));
    vztest::waitUntil([&] {
      g = desktop.geometry(window);
      return std::abs(shapeOf() - shape) <= 0.03;
    });
    EXPECT_NEAR(shapeOf(), shape, 0.03) << g["WIDTH"] << "x" << g["HEIGHT"];
  }
}

// A login launch shows no client window and makes no client; the tray's connect item then opens
// one, in which a pasted pairing link pairs and streams, under the name given on the command line.
TEST(AppShellE2E, AfterALoginLaunchTheTraysConnectItemPairsAndStreams) {
  if (!haveDesktopTools()) GTEST_SKIP() << "Xvfb, openbox, trayer, xdotool, zbarimg or ffmpeg missing";
  LoginLaunchAndAHost t;
  ASSERT_TRUE(t.start());
  auto [desktop, host, app] = std::tie(t.desktop, t.host, t.app);
  const auto icon = desktop.trayIcon(20s);
  ASSERT_TRUE(icon) << app->text();
  EXPECT_TRUE(desktop.window("^Kuv Plim$", 1s).empty()) << "a login launch opened the client window";
  EXPECT_FALSE(app->waitForText("Kuv Plim starting: ", 0s)) << app->text();

  const auto menu = desktop.openTrayMenu(*icon);
  ASSERT_FALSE(menu.empty()) << app->text();
  desktop.run("xdotool key Down Return");  // "Connect to a Computer…"
  const auto window = desktop.window("^Kuv Plim$", 10s);
  ASSERT_FALSE(window.empty()) << app->text();
  ASSERT_TRUE(app->waitForText("Kuv Plim starting: Laptop, 0 paired host(s)", 10s)) << app->text();

  desktop.run("xdotool windowactivate --sync " + window);
  std::this_thread::sleep_for(500ms);
  desktop.run("xdotool type --delay 2 '" + host.link + "' && xdotool key Return");
  ASSERT_TRUE(app->waitForText("session: welcome from ", 30s)) << app->text() << host->text();
  EXPECT_TRUE(host->waitForText("session: hello from Laptop, ", 10s)) << host->text();
  // The client shows pictures: its statistics, as the host logs them, count some.
  const auto shown = host->waitFor([](const std::string& l) {
    return l.find(" | client: ") != std::string::npos && l.find(" | client: 0.0 fps") == std::string::npos;
  }, 30s);
  EXPECT_TRUE(shown) << host->text() << app->text();
}

// A pairing link opened while the program runs (from a browser, xdg-open, a chat program) starts
// a second launch: the running copy takes it, opens its client window and pairs; the second
// launch ends at once, so that no second host or client runs as the same device.
TEST(AppShellE2E, ALaterLaunchWithAPairingLinkIsTakenByTheRunningCopy) {
  if (!haveDesktopTools()) GTEST_SKIP() << "Xvfb, openbox, trayer, xdotool, zbarimg or ffmpeg missing";
  LoginLaunchAndAHost t;
  ASSERT_TRUE(t.start());
  auto [desktop, host, app] = std::tie(t.desktop, t.host, t.app);
  ASSERT_TRUE(desktop.trayIcon(20s)) << app->text();

  auto later = program(desktop, t.home.path(), {"--state", t.state, "--link", host.link});
  EXPECT_EQ(later->wait(10s), 0) << later->text();
  EXPECT_TRUE(later->waitForText("launch: the copy already running took this launch", 0s)) << later->text();
  ASSERT_TRUE(app->waitForText("launch: a later launch came here, with a link", 10s)) << app->text();
  EXPECT_FALSE(desktop.window("^Kuv Plim$", 10s).empty()) << app->text();
  ASSERT_TRUE(app->waitForText("session: welcome from ", 30s)) << app->text() << host->text();
  EXPECT_TRUE(host->waitForText("session: hello from Laptop, ", 10s)) << host->text();
}

// A host on two monitors whose client streams both, each display in a session of its own.
struct TwoDisplaysStreamed {
  vztest::PulseServer pulse;  // the host sends its sound, as on a desktop
  vztest::TwoMonitorHost two;
  vztest::TempDir home;
  std::unique_ptr<LineProcess> app;

  void start() {
    ASSERT_TRUE(two.ready());
    auto& host = *two.host;
    app = vztest::appClient(two.x.name(), home / "state", two.service.base_url(), "Laptop",
                            {"--link", host.link, "--extra-displays"});
    ASSERT_TRUE(app->waitForText(": first picture, ", 30s)) << app->text() << host->text();
    ASSERT_TRUE(vztest::waitUntil([&] { return says(*host, "session: hello from ") == 2; }, 20s)) << host->text();
    // Both streams under way: each has had a second of statistics.
    ASSERT_TRUE(vztest::waitUntil([&] { return says(*host, " stats: ") >= 4; }, 20s)) << host->text();
  }
  static std::size_t says(LineProcess& p, const std::string& text) {
    return p.count([&](const std::string& l) { return l.find(text) != l.npos; });
  }
  // SIGTERM to `p`; the seconds it took to end.
  static double quit(LineProcess& p) {
    const auto asked = std::chrono::steady_clock::now();
    p.signal(SIGTERM);
    const auto status = p.wait(10s);
    EXPECT_TRUE(status) << "still running 10 s after SIGTERM\n" << p.text();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  }
  // After the host quit: each side says of both sessions that the host ended them.
  void expectTheHostEndedBoth() {
    auto& host = *two.host;
    EXPECT_EQ(says(*host, "session: closed by this host (host quitting)"), 2u) << host->text();
    EXPECT_EQ(says(*host, "session: client said bye ("), 0u) << host->text();
    EXPECT_TRUE(vztest::waitUntil([&] { return says(*app, "session: ended by the host (host quitting)") == 2; }, 10s))
        << app->text();
    EXPECT_EQ(says(*app, "session: ended (closed)"), 0u) << app->text();
  }
};

// The host asked to quit (SIGTERM) while a client streams two of its displays: it ends soon,
// and each side's log says that the host ended the sessions.
TEST(AppShellE2E, AHostWithTwoSessionsQuitsSoonAndBothSidesSayTheHostEndedThem) {
  if (!vztest::haveProgram("xrandr")) GTEST_SKIP() << "xrandr missing";
  TwoDisplaysStreamed t;
  ASSERT_NO_FATAL_FAILURE(t.start());
  const double took = t.quit(*t.two.host->process);
  std::printf("figure: the host ended %.2f s after SIGTERM with two sessions\n", took);
  EXPECT_LT(took, 5.0) << (*t.two.host)->text();
  t.expectTheHostEndedBoth();
}

// A minute of streaming leaves nothing that holds a quit up: the host asked to quit while a
// client streams two of its displays ends within a second, and so does the client, which had
// those sessions, after its own SIGTERM (0.4 s each here). A bound on liveness, with room for a
// loaded machine on which a fresh program alone takes half a second: one and a half.
TEST(AppShellE2E, AfterAMinuteOfStreamingTheHostAndTheClientEachQuitWithinASecond) {
  if (!vztest::haveProgram("xrandr")) GTEST_SKIP() << "xrandr missing";
  TwoDisplaysStreamed t;
  ASSERT_NO_FATAL_FAILURE(t.start());
  std::this_thread::sleep_for(60s);
  auto& host = *t.two.host;
  ASSERT_EQ(host->wait(0ms), std::nullopt) << host->text();
  const double hostTook = t.quit(*host.process);
  t.expectTheHostEndedBoth();
  const double clientTook = t.quit(*t.app);
  std::printf("figure: after 60 s of streaming the host ended %.2f s after SIGTERM, the client %.2f s\n", hostTook,
              clientTook);
  EXPECT_LT(hostTook, 1.5) << host->text();
  EXPECT_LT(clientTook, 1.5) << t.app->text();
}

// Quitting the program while its client streams from a host, by the tray menu's Quit, by Ctrl-C
// or by SIGTERM, and once with a second host display in a window of its own: every session ends
// with its bye, so the host logs each end, and the program ends within 5 s.
TEST(AppShellE2E, QuitEndsEverySessionWithItsByeAndThenTheProgram) {
  if (!haveDesktopTools() || !vztest::haveProgram("xrandr")) GTEST_SKIP() << "desktop tools or xrandr missing";
  const struct {
    const char* how;
    int signal;  // 0: the tray menu
    bool extra;
  } cases[] = {{"menu", 0, false}, {"SIGINT", SIGINT, false}, {"SIGTERM", SIGTERM, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    vztest::TwoMonitorHost two;
    ASSERT_TRUE(two.ready());
    auto [service, host] = std::tie(two.service, *two.host);
    Desktop desktop(1280, 800);
    ASSERT_TRUE(desktop.ready());
    vztest::TempDir home;
    std::vector<std::string> args{"--state", (home / "state").string(), "--service", service.base_url(),
                                  "--allow-loopback", "--name", "Laptop", "--link", host.link};
    if (c.extra) args.push_back("--extra-displays");
    auto app = program(desktop, home.path(), args);
    ASSERT_TRUE(app->waitForText("session: welcome from ", 30s)) << app->text() << host->text();
    if (c.extra) {
      ASSERT_TRUE(app->waitForText(": first picture, ", 20s)) << app->text() << host->text();
    }
    const auto icon = desktop.trayIcon(20s);
    ASSERT_TRUE(icon) << app->text();

    if (c.signal) {
      app->signal(c.signal);
    } else {
      ASSERT_FALSE(desktop.openTrayMenu(*icon).empty()) << app->text();
      desktop.run("xdotool key Up Return");  // the last item, "Quit Kuv Plim"
    }
    two.expectQuitWithByes(*app, c.extra ? 2 : 1);
  }
}
