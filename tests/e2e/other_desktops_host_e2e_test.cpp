// The host on the Wayland desktops beside GNOME's, each run headless as it ships
// (tests/e2e/wayland/OtherDesktops.h): KDE Plasma, whose portal grants remote input without a
// dialog, and sway, whose portal has no remote input and whose capture fails without a GPU. A
// test client over the development link sees what a user's client would. Neither desktop gives
// pictures here, so no test looks at one: they check the layout, the clipboard, the log and the
// welcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "kit/input/Datagram.h"
#include "kit/protocol/ControlMessage.h"
#include "tests/e2e/HostLink.h"
#include "tests/e2e/wayland/OtherDesktops.h"
#include "tests/support/Peers.h"

using namespace std::chrono_literals;
using namespace zuzoze;
using vztest::Env;
using vztest::LineProcess;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The host on `desktop`, capturing the display; its home and state are its own.
std::unique_ptr<LineProcess> host(const vztest::WaylandDesktop& desktop, const vztest::TempDir& home,
                                  std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{VZ_VUZORUD, "--tcp-listen", "127.0.0.1:0", "--source", "display", "--desktop",
                                "wayland",  "--state",      (home.path() / "state").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Env env = desktop.env();
  // A temporary folder of its own: what the host leaves there is its own, whatever runs beside it.
  std::filesystem::create_directories(home.path() / "tmp");
  env.insert(env.end(), {{"XDG_CONFIG_HOME", (home.path() / "config").string()},
                         {"TMPDIR", (home.path() / "tmp").string()},
                         {"QT_QPA_PLATFORM", "offscreen"},
                         {"SDL_VIDEODRIVER", "dummy"},
                         {"SDL_AUDIODRIVER", "dummy"}});
  return std::make_unique<LineProcess>(argv, env);
}

std::string link(LineProcess& host) {
  auto line = host.waitForText("link: listening at ", 30s);
  return line ? line->substr(line->find("vuzorud://")) : std::string();
}

std::optional<HostWelcome> hello(const std::string& url, std::unique_ptr<LineProcess>& client,
                                 std::vector<std::string> features) {
  client = vztest::testClient(url, "Desk");
  client->write("send " + vztest::hello("Desk", std::move(features), 1920, 1080));
  auto welcome = vztest::waitControl(*client, ControlMessage::Kind::welcome, 20s);
  if (!welcome) return std::nullopt;
  return welcome->as<HostWelcome>();
}

// The first display list from line `from` on that has a display `wanted` says yes to.
std::optional<DisplayList> listWith(LineProcess& client, const std::function<bool(const DisplayInfo&)>& wanted,
                                    std::size_t from, std::chrono::milliseconds limit) {
  const std::string tag = "\"t\":\"" + std::string(ControlMessage::typeName(ControlMessage::Kind::displays)) + "\"";
  std::optional<DisplayList> found;
  client.waitFor(
      [&](const std::string& line) {
        if (!vztest::startsWith(line, "control ") || !has(line, tag)) return false;
        const auto body = line.substr(8);
        const auto list = ControlMessage::decode(Bytes(body.begin(), body.end())).as<DisplayList>();
        for (const auto& d : list.displays)
          if (wanted(d)) found = list;
        return found.has_value();
      },
      limit, from);
  return found;
}

// The first display list from line `from` on whose main display lies at `x`.
std::optional<DisplayList> mainAt(LineProcess& client, double x, std::size_t from, std::chrono::milliseconds limit) {
  return listWith(client, [&](const DisplayInfo& d) { return d.primary && d.x == x; }, from, limit);
}

// The calls made to the desktop's portal, as the bus carries them.
std::unique_ptr<LineProcess> portalCalls(const vztest::WaylandDesktop& desktop) {
  auto monitor = std::make_unique<LineProcess>(
      std::vector<std::string>{"stdbuf", "-oL", "dbus-monitor", "--session",
                               "type='method_call',destination='org.freedesktop.portal.Desktop'"},
      desktop.env());
  monitor->waitForText("NameLost", 10s);  // a monitor's own name goes once it watches
  return monitor;
}
std::size_t sessionsOpened(LineProcess& calls) {
  return calls.count([](const std::string& l) { return has(l, "member=CreateSession"); });
}

// Without a remote-input portal (pure wlroots) or with one that offers no device (the portal's
// fallback to GNOME's), and with a capture that fails to start: the client is welcomed view-only
// with the test pattern, the log says once why, and the portal is not asked again and again.
TEST(SwayHost, WithoutRemoteInputOrPicturesTheClientGetsTheTestPatternAndOneReason) {
  for (const bool pure : {true, false}) {
    SCOPED_TRACE(pure ? "pure wlroots" : "with GNOME's portal beside");
    auto desktop = vztest::swayDesktop(pure);
    VZ_NEED_DESKTOP(*desktop);
    auto calls = portalCalls(*desktop);
    vztest::TempDir home;
    auto h = host(*desktop, home);
    const auto url = link(*h);
    ASSERT_FALSE(url.empty()) << h->text();
    std::unique_ptr<LineProcess> c;
    const auto welcome = hello(url, c, {"displays", "mouse", "clipboard"});
    ASSERT_TRUE(welcome) << h->text();
    EXPECT_TRUE(h->waitForText("input: not offered: this desktop's portal has no remote input", 20s)) << h->text();
    EXPECT_TRUE(h->waitForText("permissions: the desktop's sharing session is not open: ", 20s)) << h->text();
    EXPECT_TRUE(h->waitForText("clipboard: not offered (", 20s)) << h->text();
    // Eight keys and a click: nothing refused them, the desktop takes no input, said once.
    for (std::uint16_t usage = 4; usage < 12; ++usage)
      for (const bool down : {true, false}) c->write("send " + vztest::json(ControlMessage::key(KeyEvent{usage, down, {}})));
    // A client's whole visit: what the host asked of the portal meanwhile.
    std::this_thread::sleep_for(10s);
    EXPECT_EQ(h->count([](const std::string& l) {
                return has(l, "input: this desktop takes no remote input: the client's keys, clicks and moves are not "
                              "injected (said once a session)");
              }),
              1u)
        << h->text();
    EXPECT_EQ(h->count([](const std::string& l) { return has(l, "not injected):"); }), 0u) << h->text();
    EXPECT_LE(sessionsOpened(*calls), 1u) << calls->text() << h->text();
    EXPECT_FALSE(has(h->text(), "Screen Recording permission is not granted")) << h->text();
    EXPECT_FALSE(has(h->text(), "waits for approval in the desktop's sharing dialog")) << h->text();
    EXPECT_EQ(welcome->inputMode, "dry-run") << "the desktop takes no input from the host";
    EXPECT_EQ(welcome->stream.source, "test-pattern");
    EXPECT_FALSE(has(calls->text(), "interface=org.freedesktop.portal.RemoteDesktop; member=CreateSession"))
        << "a session with input was asked of a desktop that has none\n"
        << calls->text();
  }
}

// A screen cast alone (no input asked): KDE shows its own chooser. Approved there once, with
// "Allow restoring" on as it comes, the next start of the host shares at once with nobody at the
// chooser, which would otherwise hold the start until the host's wait for the dialog ran out.
TEST(KdeChooser, AScreenCastApprovedOnceIsRestoredWithoutTheChooserOnTheNextStart) {
  auto desktop = vztest::kdeDesktop({{"OUTPUTS", "1"}});
  VZ_NEED_DESKTOP(*desktop);
  vztest::TempDir home;
  const auto token = home.path() / "state" / "portal-restore-token";
  {
    LineProcess chooser({"/usr/bin/python3", vztest::waylandTools + "/kde_chooser.py"}, desktop->env());
    ASSERT_TRUE(chooser.waitForText("ready", 30s)) << chooser.text();
    auto h = host(*desktop, home, {"--input", "dry-run"});
    ASSERT_TRUE(h->waitForText("permissions: the desktop shares 1 monitor(s)", 60s)) << h->text() << chooser.text();
    EXPECT_TRUE(chooser.waitForText("approved", 10s)) << chooser.text();
    ASSERT_TRUE(vztest::waitUntil([&] { return std::filesystem::exists(token); }, 10s)) << h->text();
  }
  auto h = host(*desktop, home, {"--input", "dry-run"});
  EXPECT_TRUE(h->waitForText("permissions: the desktop shares 1 monitor(s)", 20s)) << h->text();
}

// The banner variant of the gesture self-test on KDE asks for the sharing first (KDE grants it
// without a dialog), then looks where Plasma shows banners, at the bottom right. KWin sends no
// pictures here, which it says, and the swipe it posts through the grant goes unjudged.
TEST(KdeSelfTest, TheBannerSelfTestAsksForTheSharingAndLooksAtTheBottomRight) {
  auto desktop = vztest::kdeDesktop({{"OUTPUTS", "1"}});
  VZ_NEED_DESKTOP(*desktop);
  vztest::TempDir home;
  Env env = desktop->env();
  env.insert(env.end(), {{"XDG_CONFIG_HOME", (home.path() / "config").string()}, {"QT_QPA_PLATFORM", "offscreen"}});
  LineProcess run({VZ_VUZORUD, "--self-test-gestures", "notification", "--desktop", "wayland"}, env);
  ASSERT_EQ(run.wait(90s), 0) << run.text();
  const auto lines = vztest::areaLines(run, "self-test: ");
  ASSERT_EQ(lines.size(), 11u) << run.text();
  EXPECT_EQ(lines[0], "self-test: waiting for the desktop's sharing dialog");
  EXPECT_EQ(lines[1], "self-test: the desktop shares the screen");
  EXPECT_EQ(lines[3], "self-test: this desktop shows banners at the bottom right of the main display; looking there");
  EXPECT_EQ(lines[5].rfind("self-test: no picture of the main display could be taken", 0), 0u) << lines[5];
  EXPECT_EQ(lines[8], "self-test: posting two-finger swipe right on the banner");
  EXPECT_EQ(lines[9], "self-test: 1.2 s after the swipe its place differs by -1.0 % (not checked)");
  EXPECT_EQ(run.count([](const std::string& l) { return has(l, ", not injected"); }), 0u) << run.text();
}

// The size a PNG's header gives; nothing for bytes that are no PNG.
std::optional<std::pair<int, int>> pngSize(const Bytes& png) {
  if (png.size() < 24 || png[1] != 'P' || png[12] != 'I' || png[15] != 'R') return std::nullopt;
  auto at = [&](std::size_t i) { return int(png[i]) << 24 | int(png[i + 1]) << 16 | int(png[i + 2]) << 8 | int(png[i + 3]); };
  return std::pair{at(16), at(20)};
}

// KWin hands the cursor over in the pictures' pixels, which a scaled monitor has finer than its
// place on the desktop. The client draws the shape in the units of the display's frame and of the
// pointer's place: there the cursor is the same at every scale (within the pixel KWin rounds its
// hot spot to), with its picture at two pixels to the unit.
TEST(KdeHostScaled, TheCursorShapeIsTheSameOnTheDesktopAtEveryScale) {
  std::map<std::string, CursorShape> shapes;
  for (const std::string scale : {"1", "2", "1.5"}) {
    SCOPED_TRACE("scale " + scale);
    auto desktop = vztest::kdeDesktop({{"OUTPUTS", "1"}, {"SCALE", scale}});
    VZ_NEED_DESKTOP(*desktop);
    vztest::TempDir home;
    auto h = host(*desktop, home);
    const auto url = link(*h);
    ASSERT_FALSE(url.empty()) << h->text();
    ASSERT_TRUE(h->waitForText("permissions: the desktop shares 1 monitor(s) and takes remote input", 30s)) << h->text();
    std::unique_ptr<LineProcess> c;
    ASSERT_TRUE(hello(url, c, {"displays", "mouse"})) << h->text();
    // KWin tells the cursor as it moves.
    DatagramSequencer seq;
    double u = 0.3;
    std::optional<ControlMessage> shape;
    ASSERT_TRUE(vztest::waitUntil(
        [&] {
          u = u > 0.6 ? 0.3 : u + 0.05;
          c->write("datagram " + vztest::hex(seq.make(datagram::PointerAbsolute{NormalizedPoint::fromFractions(u, 0.4)}).encoded()));
          return (shape = vztest::waitControl(*c, ControlMessage::Kind::cursorShape, 1s)).has_value();
        },
        30s))
        << h->text();
    const auto s = shape->as<CursorShape>();
    ASSERT_TRUE(s.png) << "the first report of a shape carries its picture";
    const auto size = pngSize(*s.png);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, std::pair(int(std::lround(2 * s.width)), int(std::lround(2 * s.height))));
    shapes[scale] = s;
  }
  const auto& plain = shapes.at("1");
  EXPECT_GT(plain.width, 0);
  for (const auto& [scale, s] : shapes) {
    EXPECT_NEAR(s.width, plain.width, 0.5) << "scale " << scale;
    EXPECT_NEAR(s.height, plain.height, 0.5) << "scale " << scale;
    EXPECT_NEAR(s.hotX, plain.hotX, 1) << "scale " << scale;
    EXPECT_NEAR(s.hotY, plain.hotY, 1) << "scale " << scale;
  }
}

class KdeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    VZ_NEED_DESKTOP(*desktop_);
    for (auto program : {"wl-copy", "wl-paste", "kscreen-doctor"})
      if (!vztest::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
  }
  std::map<std::string, std::string> vars() const { return {desktop_->env().begin(), desktop_->env().end()}; }
  // The host once KDE shares both monitors with remote input (no dialog), and a client's welcome.
  void sharing(std::unique_ptr<LineProcess>& h, std::unique_ptr<LineProcess>& c, std::optional<HostWelcome>& welcome,
               std::vector<std::string> features) {
    h = host(*desktop_, home_);
    const auto url = link(*h);
    ASSERT_FALSE(url.empty()) << h->text();
    ASSERT_TRUE(h->waitForText("permissions: the desktop shares 2 monitor(s) and takes remote input", 30s)) << h->text();
    welcome = hello(url, c, std::move(features));
    ASSERT_TRUE(welcome) << h->text();
  }
  std::unique_ptr<vztest::WaylandDesktop> desktop_ = vztest::kdeDesktop();
  vztest::TempDir home_;
};

// KDE shares both monitors and remote input at once; the clipboard then goes both ways through
// the compositor's data-control interface, and a client's text is pasted on the desktop, until
// the user stops the sharing.
TEST_F(KdeHost, TheClipboardGoesBothWaysWhileTheApprovedSessionRuns) {
  std::unique_ptr<LineProcess> h, c;
  std::optional<HostWelcome> welcome;
  ASSERT_NO_FATAL_FAILURE(sharing(h, c, welcome, {"displays", "mouse", "clipboard"}));
  EXPECT_EQ(welcome->inputMode, "inject");
  vztest::run({"wl-copy", "copied on the desktop ✓"}, vars());
  auto copied = vztest::waitControl(*c, ControlMessage::Kind::clipboard, 10s);
  ASSERT_TRUE(copied) << h->text();
  EXPECT_EQ(copied->as<ClipboardContent>().text, "copied on the desktop ✓");
  c->write("send " + vztest::json(ControlMessage::clipboard(ClipboardContent{"from the client"})));
  std::string pasted;
  EXPECT_TRUE(vztest::waitUntil([&] { return (pasted = vztest::run({"wl-paste", "-n"}, vars())) == "from the client"; }, 10s))
      << pasted << h->text();

  // The user stops the sharing from the desktop's side: the clipboard goes with it.
  auto env = vars();
  env["PORTAL_BACKEND"] = "org.freedesktop.impl.portal.desktop.kde";
  vztest::run({vztest::waylandTools + "/portal.sh", "close", desktop_->dir().string()}, env);
  ASSERT_TRUE(h->waitForText("permissions: the desktop's sharing session is not open", 15s)) << h->text();
  const auto from = c->lines().size();
  vztest::run({"wl-copy", "copied after the Stop"}, vars());
  EXPECT_FALSE(vztest::waitControl(*c, ControlMessage::Kind::clipboard, 3s, from)) << h->text();
}

// A monitor turned off while KDE's sharing runs. KWin sends no pictures here (no GPU), so the
// capture stops for want of them anyway: what is checked is that the session goes on and nothing
// blames a permission the user never refused. That the other monitor goes on streaming when one
// stream ends is checked on PipeWire itself (pipewire_capture_test).
TEST_F(KdeHost, AMonitorTurnedOffIsNoPermissionRefused) {
  std::unique_ptr<LineProcess> h, c;
  std::optional<HostWelcome> welcome;
  ASSERT_NO_FATAL_FAILURE(sharing(h, c, welcome, {"displays", "mouse"}));
  const auto from = h->lines().size();
  vztest::run({"kscreen-doctor", "output.Virtual-1.disable"}, vars());
  // The capture finds no pictures and starts again, past the moment a permission was blamed.
  std::size_t stopped = 0;
  ASSERT_TRUE(h->waitForText("display capture stopped", 30s, from, &stopped)) << h->text();
  EXPECT_TRUE(h->waitForText("display capture started", 30s, stopped)) << h->text();
  EXPECT_FALSE(has(h->text(), "Screen Recording permission is not granted")) << h->text();
  EXPECT_FALSE(has(h->text(), "permissions: the desktop's sharing session is not open")) << h->text();
}

// The stream follows the window in use onto the other monitor when a Wayland window there takes
// the focus from one on the streamed monitor right after the client's input (KWin tells the host
// which window is focused).
TEST_F(KdeHost, TheStreamFollowsAWaylandWindowThatTakesTheFocus) {
  std::unique_ptr<LineProcess> h, c;
  std::optional<HostWelcome> welcome;
  ASSERT_NO_FATAL_FAILURE(sharing(h, c, welcome, {"displays", "mouse", "keyboard"}));
  auto key = [&] {
    c->write("send " + vztest::json(ControlMessage::key(KeyEvent{225, true, {}})));  // Shift
    c->write("send " + vztest::json(ControlMessage::key(KeyEvent{225, false, {}})));
  };
  // The user was typing in a window on the streamed monitor: the host knows it by then.
  LineProcess first({"/usr/bin/python3", vztest::waylandTools + "/gtk_window.py", "vz.left"}, desktop_->env());
  ASSERT_TRUE(first.waitForText("shown", 20s)) << first.text();
  key();
  std::this_thread::sleep_for(1s);
  key();
  LineProcess window({"/usr/bin/python3", vztest::waylandTools + "/gtk_window.py", "vz.right"}, desktop_->env());
  // Keys go on meanwhile, as a user's typing: the focus is followed only shortly after input.
  EXPECT_TRUE(vztest::waitUntil([&] { return has(h->text(), "following the window in use"); }, 20s,
                                [&] {
                                  std::this_thread::sleep_for(500ms);
                                  key();
                                }))
      << h->text() << window.text();
  // Onto the other monitor, not the one streamed at first.
  const auto text = h->text();
  const auto at = text.find("streaming display (");
  ASSERT_NE(at, std::string::npos) << text;
  const auto name = text.substr(at + 19, text.find(')', at) - at - 19);
  EXPECT_FALSE(has(text, "session: display " + name + " (")) << text;
}

// The folders of the focus scripts the hosts of `home` have handed KWin.
std::set<std::filesystem::path> focusFolders(const vztest::TempDir& home) {
  std::set<std::filesystem::path> out;
  std::filesystem::create_directories(home.path() / "tmp");
  for (const auto& dir : std::filesystem::directory_iterator(home.path() / "tmp"))
    if (dir.path().filename().string().rfind("vuzorud-focus-", 0) == 0) out.insert(dir.path());
  return out;
}

// A host that quits while sharing, by Ctrl-C or SIGTERM, takes its focus script out of KWin (which
// would otherwise call the dead host at each change of window) and its script's folder away.
TEST_F(KdeHost, AHostEndedBySignalLeavesNoScriptInKWin) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    const auto before = focusFolders(home_);
    std::unique_ptr<LineProcess> h, c;
    std::optional<HostWelcome> welcome;
    ASSERT_NO_FATAL_FAILURE(sharing(h, c, welcome, {"displays", "mouse", "keyboard"}));
    const std::string plugin = "vuzorud-focus-" + std::to_string(h->pid());
    auto loaded = [&] {
      return vztest::run({"gdbus", "call", "--session", "-d", "org.kde.KWin", "-o", "/Scripting", "-m",
                          "org.kde.kwin.Scripting.isScriptLoaded", plugin},
                         vars()) == "(true,)\n";
    };
    // A key has the host follow the window in use: its script goes into KWin.
    ASSERT_TRUE(vztest::waitUntil([&] { return loaded(); }, 20s, [&] {
      c->write("send " + vztest::json(ControlMessage::key(KeyEvent{225, true, {}})));
      c->write("send " + vztest::json(ControlMessage::key(KeyEvent{225, false, {}})));
      std::this_thread::sleep_for(300ms);
    })) << h->text();
    EXPECT_GT(focusFolders(home_).size(), before.size()) << "the script's folder is not in the host's TMPDIR";
    h->signal(sig);
    ASSERT_TRUE(h->wait(20s)) << h->text();
    EXPECT_FALSE(loaded()) << "the script outlived the host";
    std::vector<std::filesystem::path> left;
    for (const auto& dir : focusFolders(home_))
      if (!before.count(dir)) left.push_back(dir);
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

// The user makes the other monitor KDE's primary while a client is connected: that client is told
// the new main display, a client that comes later streams it first, and a change back is told too.
TEST_F(KdeHost, APrimaryChangedInKdesSettingsIsTheMainDisplayForEveryClient) {
  std::unique_ptr<LineProcess> h, c;
  std::optional<HostWelcome> welcome;
  ASSERT_NO_FATAL_FAILURE(sharing(h, c, welcome, {"displays", "mouse"}));
  ASSERT_TRUE(mainAt(*c, 0, 0, 20s)) << h->text();
  auto makePrimary = [&](const std::string& output) {
    vztest::run({"kscreen-doctor", "output." + output + ".primary"}, vars());
  };
  std::size_t from = c->lines().size();
  makePrimary("Virtual-1");
  EXPECT_TRUE(mainAt(*c, 1920, from, 20s)) << "the connected client was not told\n" << h->text();

  c->write("send " + vztest::json(ControlMessage::bye("the client closed the session")));
  ASSERT_TRUE(h->waitForText("session: ended", 20s)) << h->text();
  std::unique_ptr<LineProcess> later;
  ASSERT_TRUE(hello(link(*h), later, {"displays", "mouse"})) << h->text();
  const auto first = mainAt(*later, 1920, 0, 20s);
  ASSERT_TRUE(first) << "a new client was not given the new primary\n" << later->text() << h->text();
  const auto main = std::find_if(first->displays.begin(), first->displays.end(), [](auto& d) { return d.primary; });
  EXPECT_EQ(first->current, main->id) << "a new client streams the main display first";

  from = later->lines().size();
  makePrimary("Virtual-0");
  EXPECT_TRUE(mainAt(*later, 0, from, 20s)) << "a second change was not told\n" << h->text();
}

// The user moves a monitor in KDE's settings while a client is connected: the sharing goes on,
// the client is told the monitor's new place, and a point on it lands there.
TEST_F(KdeHost, AMonitorMovedInKdesSettingsIsWhereTheClientIsTold) {
  std::unique_ptr<LineProcess> h, c;
  std::optional<HostWelcome> welcome;
  ASSERT_NO_FATAL_FAILURE(sharing(h, c, welcome, {"displays", "mouse"}));
  ASSERT_TRUE(mainAt(*c, 0, 0, 20s)) << h->text();
  const std::size_t from = c->lines().size();
  vztest::run({"kscreen-doctor", "output.Virtual-1.position.0,1080"}, vars());
  const auto moved = listWith(*c, [](const DisplayInfo& d) { return d.x == 0 && d.y == 1080; }, from, 20s);
  EXPECT_TRUE(moved) << "the client was not told the new place\n" << h->text();
  EXPECT_FALSE(has(h->text(), "permissions: the desktop's sharing session is not open")) << h->text();
}

// The user clicks a window on the streamed monitor, taking the focus from one on the other
// monitor, and picks that other monitor in the client within a moment: KWin's report of the
// click's focus, confirmed after the pick, does not take the stream back.
TEST_F(KdeHost, TheClientsPickIsNotTakenBackByTheClickJustBeforeIt) {
  // One window at 100,100 of the first monitor (placed as the event viewer is), then one on the
  // second, which takes the focus.
  LineProcess first({"/usr/bin/python3", vztest::waylandTools + "/gtk_window.py", "wev"}, desktop_->env());
  ASSERT_TRUE(first.waitForText("shown", 20s)) << first.text();
  LineProcess second({"/usr/bin/python3", vztest::waylandTools + "/gtk_window.py", "vz.right"}, desktop_->env());
  ASSERT_TRUE(second.waitForText("shown", 20s)) << second.text();
  std::unique_ptr<LineProcess> h, c;
  std::optional<HostWelcome> welcome;
  ASSERT_NO_FATAL_FAILURE(sharing(h, c, welcome, {"displays", "mouse"}));
  auto list = vztest::waitControl(*c, ControlMessage::Kind::displays, 10s);
  ASSERT_TRUE(list) << h->text();
  std::optional<std::uint32_t> leftID, rightID;
  for (const auto& d : list->as<DisplayList>().displays) (d.x == 0 ? leftID : rightID) = d.id;
  ASSERT_TRUE(leftID && rightID) << h->text();
  ASSERT_EQ(list->as<DisplayList>().current, *leftID) << h->text();
  // The stream's display as the client was last told it.
  const auto current = [&] {
    std::optional<std::uint32_t> shown;
    for (std::size_t from = 0, line; auto m = vztest::waitControl(*c, ControlMessage::Kind::displays, 0s, from, &line);
         from = line + 1)
      shown = m->as<DisplayList>().current;
    return shown;
  };
  auto send = [&](const ControlMessage& m) { c->write("send " + vztest::json(m)); };

  // Keys first: the host follows the window in use from the second window. KWin's script, which
  // the first key has the host load, tells the focus only after a moment, and nothing says
  // when: without that moment the host knows no focus to follow from and the test proves less.
  auto key = [&] {
    send(ControlMessage::key(KeyEvent{225, true, {}}));  // Shift
    send(ControlMessage::key(KeyEvent{225, false, {}}));
  };
  key();
  std::this_thread::sleep_for(1500ms);
  key();
  // The pointer onto the first window (a ping's answer is back once the host has read it), a
  // click there and the pick of the second monitor right after it.
  DatagramSequencer seq;
  c->write("datagram " + vztest::hex(seq.make(datagram::PointerAbsolute{NormalizedPoint::fromFractions(
                                                   300.0 / 1920, 250.0 / 1080)}).encoded()));
  std::size_t at = c->lines().size();
  send(ControlMessage::ping(ClockPing{7, 0}));
  ASSERT_TRUE(vztest::waitControl(*c, ControlMessage::Kind::pong, 10s, at)) << h->text();
  send(ControlMessage::mouseButton(MouseButtonEvent{MouseButton::left, true, 1, {}}));
  send(ControlMessage::mouseButton(MouseButtonEvent{MouseButton::left, false, 1, {}}));
  send(ControlMessage::selectDisplay(*rightID));
  ASSERT_TRUE(vztest::waitUntil([&] { return current() == rightID; }, 10s)) << h->text();

  // Focus following ends 3 s after the last input: by then the change was long confirmed.
  EXPECT_FALSE(vztest::waitUntil([&] { return current() != rightID; }, 4s)) << h->text();
  EXPECT_EQ(h->text().find("following the window in use"), std::string::npos) << h->text();
}

}  // namespace
