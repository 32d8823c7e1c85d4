// The host executable's features beside the picture, turned on by a real client over the
// development link: on Xvfb with openbox the host's windows are listed as the window manager
// has them, raised, minimised, closed and previewed; a virtual display the client asks for
// appears among the X server's monitors, is streamed at its size, follows the viewport and
// goes with the session; the host's system sound reaches the client and the client's
// microphone the host's virtual sink at their pitch; the focused text field of an application
// is reported; pen, zoom and swipes reach the X server and the window manager; the display is
// kept awake while the session runs; and Xvfb, whose monitors cannot be blanked, offers no
// privacy screen.
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/HostLink.h"
#include "tests/e2e/MicTone.h"
#include "tests/support/XClient.h"  // X11 last: its macros clash with kit names

using namespace std::chrono_literals;
using namespace zuzoze;
using vztest::firstChannel;
using vztest::LineProcess;
using vztest::measure;
using vztest::probe;

namespace {

// Window id to title, as `wmctrl -l` lists the window manager's clients.
std::map<std::uint64_t, std::string> wmctrlWindows(const std::string& display) {
  std::map<std::uint64_t, std::string> out;
  std::istringstream lines(vztest::run({"wmctrl", "-l"}, {{"DISPLAY", display}}));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string id, desktop, machine, title;
    in >> id >> desktop >> machine;
    std::getline(in >> std::ws, title);
    if (!id.empty()) out[std::stoull(id, nullptr, 16)] = title;
  }
  return out;
}

std::vector<unsigned long> cardinals(vztest::XClient& x, Window w, const char* property, Atom type) {
  Atom actual;
  int format;
  unsigned long count = 0, rest;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(x.display(), w, x.atom(property), 0, 64, False, type, &actual, &format, &count, &rest,
                         &data) == Success &&
      data && format == 32) {
    auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

std::map<std::uint64_t, std::string> titles(const WindowList& list) {
  std::map<std::uint64_t, std::string> out;
  for (const auto& w : list.windows) out[w.id] = w.title;
  return out;
}

const WindowInfo* find(const WindowList& list, std::uint64_t id) {
  for (const auto& w : list.windows)
    if (w.id == id) return &w;
  return nullptr;
}

// Xvfb (started wide, run at 1280x720 so that a virtual display finds room beside it) with
// openbox; each test connects one client to one host on it.
class HostFeatures : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "openbox", "wmctrl", "xrandr"})
      if (!vztest::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
    ASSERT_TRUE(x.ready());
    ASSERT_TRUE(vztest::runAt1280x720(x.name())) << xrandr({});
  }

  std::string xrandr(std::vector<std::string> args) { return vztest::xrandr(x.name(), std::move(args)); }

  // Starts the host and the client and says hello; the welcome.
  std::optional<HostWelcome> connect(std::vector<std::string> features, std::vector<std::string> clientArgs = {},
                                     std::vector<std::pair<std::string, std::string>> hostEnv = {}, int width = 1280,
                                     int height = 720) {
    // No session bus unless the test gives one (later entries win).
    hostEnv.insert(hostEnv.begin(), {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}, {"DBUS_SYSTEM_BUS_ADDRESS", "disabled:"}});
    host = std::make_unique<vztest::HostProcess>(x.name(), std::vector<std::string>{"--source", "display"}, hostEnv);
    if (host->link.empty()) return std::nullopt;
    client = vztest::testClient(host->link, "Desk", clientArgs);
    client->write("send " + vztest::hello("Desk", std::move(features), width, height));
    auto welcome = vztest::waitControl(*client, ControlMessage::Kind::welcome, 15s);
    if (!welcome) return std::nullopt;
    return welcome->as<HostWelcome>();
  }

  void send(const ControlMessage& m) { client->write("send " + vztest::json(m)); }
  // The screen split into two RandR monitors, LEFT (the primary) and RIGHT, and a window of
  // `app` on each.
  std::pair<Window, Window> twoMonitors(vztest::XClient& app) {
    xrandr({"--setmonitor", "LEFT", "640/169x720/190+0+0", "screen"});
    xrandr({"--setmonitor", "RIGHT", "640/169x720/190+640+0", "none"});
    return {app.window("Left Notes", "Notes", 0xff0000, 40, 60, 400, 300),
            app.window("Right Mail", "Mail", 0x0000ff, 740, 60, 400, 300)};
  }
  std::string hostText() { return host ? (*host)->text() : std::string(); }

  vztest::XServer x{3200, 1200, true};
  std::unique_ptr<vztest::HostProcess> host;
  std::unique_ptr<LineProcess> client;
};

TEST_F(HostFeatures, WindowsAreListedAsTheWindowManagerHasThemActedOnAndPreviewed) {
  vztest::XClient app;
  ASSERT_TRUE(app.ok());
  const Window red = app.window("Red Notes", "Notes", 0xff0000, 40, 40, 400, 300);
  const Window green = app.window("Green Mail", "Mail", 0x00ff00, 520, 60, 360, 260);
  const Window blue = app.window("Blue Tasks", "Tasks", 0x0000ff, 300, 380, 320, 240);

  const std::vector<std::string> asked{"windowList", "windowPreviews", "privacyScreen", "windowActions", "displays"};
  auto welcome = connect(asked);
  ASSERT_TRUE(welcome) << hostText();
  ASSERT_EQ(welcome->inputMode, "inject") << hostText();
  // Xvfb's monitors have no gamma ramps that scan out: no privacy screen offered.
  EXPECT_EQ(welcome->features, (std::vector<std::string>{"windowList", "windowPreviews", "windowActions", "displays"}));

  // The list is the window manager's, with each window's application and display.
  auto& c = *client;
  auto displays = vztest::waitControl(c, ControlMessage::Kind::displays, 5s);
  ASSERT_TRUE(displays);
  std::size_t at = c.lines().size();
  send(ControlMessage::listWindows());
  auto listed = vztest::waitControl(c, ControlMessage::Kind::windows, 5s, at, &at);
  ASSERT_TRUE(listed) << hostText();
  const auto& list = listed->as<WindowList>();
  EXPECT_EQ(titles(list), wmctrlWindows(x.name()));
  ASSERT_TRUE(find(list, red) && find(list, green));
  EXPECT_EQ(find(list, red)->app, "Notes");
  EXPECT_EQ(find(list, green)->display, displays->as<DisplayList>().current);

  // A preview of a window: a JPEG of the asked longest edge that shows the window.
  send(ControlMessage::previewWindow(WindowPreviewRequest{red, 200}));
  auto preview = vztest::waitControl(c, ControlMessage::Kind::windowPreview, 10s, at, &at);
  ASSERT_TRUE(preview) << hostText();
  const auto& p = preview->as<WindowPreview>();
  EXPECT_EQ(p.id, red);
  ASSERT_TRUE(p.jpeg) << hostText();
  const QImage picture = QImage::fromData(p.jpeg->data(), static_cast<int>(p.jpeg->size()), "JPEG");
  ASSERT_FALSE(picture.isNull());
  EXPECT_EQ(picture.width(), p.width);
  EXPECT_EQ(picture.height(), p.height);
  EXPECT_EQ(std::max(p.width, p.height), 200);
  EXPECT_NEAR(double(p.width) / double(p.height), 400.0 / 300.0, 0.1);
  const QColor middle = picture.pixelColor(picture.width() / 2, picture.height() / 2);
  EXPECT_GT(middle.red(), 200);
  EXPECT_LT(middle.green(), 60);
  EXPECT_LT(middle.blue(), 60);
  // A window that is not there gets the answer without a picture.
  send(ControlMessage::previewWindow(WindowPreviewRequest{0x7fffffff, std::nullopt}));
  auto none = vztest::waitControl(c, ControlMessage::Kind::windowPreview, 10s, at + 1);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->as<WindowPreview>(), WindowPreview::unavailable(0x7fffffff));

  // Raising the red window makes it the active one, on top of the blue one; the list follows.
  at = c.lines().size();
  send(ControlMessage::selectWindow(red));
  EXPECT_TRUE(vztest::waitUntil([&] {
    auto active = cardinals(app, DefaultRootWindow(app.display()), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return !active.empty() && active[0] == red;
  }, 5s));
  auto stacking = cardinals(app, DefaultRootWindow(app.display()), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  EXPECT_GT(std::find(stacking.begin(), stacking.end(), red) - stacking.begin(),
            std::find(stacking.begin(), stacking.end(), blue) - stacking.begin());
  auto after = vztest::waitControl(c, ControlMessage::Kind::windows, 5s, at);
  ASSERT_TRUE(after);
  ASSERT_TRUE(find(after->as<WindowList>(), red));
  EXPECT_EQ(find(after->as<WindowList>(), red)->focused, true);
  EXPECT_TRUE((*host)->waitForText("session: window " + std::to_string(red) + " brought to the front", 1s));

  // Minimising the green window iconifies it; the list no longer shows it as a normal window.
  at = c.lines().size();
  send(ControlMessage::windowAction(WindowAction{green, WindowAction::Kind::minimize}));
  EXPECT_TRUE(vztest::waitUntil([&] {
    auto state = cardinals(app, green, "WM_STATE", app.atom("WM_STATE"));
    return !state.empty() && state[0] == IconicState;
  }, 5s));
  EXPECT_TRUE((*host)->waitForText("session: window " + std::to_string(green) + " minimize: done", 5s)) << hostText();
  after = vztest::waitControl(c, ControlMessage::Kind::windows, 5s, at);
  ASSERT_TRUE(after);
  const auto* minimised = find(after->as<WindowList>(), green);
  EXPECT_TRUE(!minimised || minimised->minimized == true);

  // Closing the blue window asks it politely (WM_DELETE_WINDOW); once its application has
  // closed it the list drops it.
  send(ControlMessage::windowAction(WindowAction{blue, WindowAction::Kind::close}));
  EXPECT_TRUE(vztest::waitUntil([&] { return app.askedToClose(blue); }, 5s));
  EXPECT_TRUE((*host)->waitForText("session: window " + std::to_string(blue) + " close: done", 5s)) << hostText();
  XDestroyWindow(app.display(), blue);
  XSync(app.display(), False);
  // Once the window manager has let it go from its list.
  EXPECT_TRUE(vztest::waitUntil([&] {
    const auto listed = cardinals(app, DefaultRootWindow(app.display()), "_NET_CLIENT_LIST", XA_WINDOW);
    return std::find(listed.begin(), listed.end(), blue) == listed.end();
  }, 5s));
  at = c.lines().size();
  send(ControlMessage::listWindows());
  after = vztest::waitControl(c, ControlMessage::Kind::windows, 5s, at);
  ASSERT_TRUE(after);
  EXPECT_FALSE(find(after->as<WindowList>(), blue));
  EXPECT_TRUE(find(after->as<WindowList>(), red));
}

TEST_F(HostFeatures, RaisingAWindowOnAnotherDisplayMovesTheStreamAndThePointerThere) {
  vztest::XClient app;
  ASSERT_TRUE(app.ok());
  const auto [left, right] = twoMonitors(app);
  auto welcome = connect({"displays", "windowList"}, {"--quiet-frames"});
  ASSERT_TRUE(welcome) << hostText();
  auto& c = *client;
  std::size_t at = 0;
  auto first = vztest::waitControl(c, ControlMessage::Kind::displays, 5s, 0, &at);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->as<DisplayList>().displays.size(), 2u) << xrandr({"--listmonitors"});

  // The window that is not on the streamed display, and its display.
  at = c.lines().size();
  send(ControlMessage::listWindows());
  auto listed = vztest::waitControl(c, ControlMessage::Kind::windows, 5s, at);
  ASSERT_TRUE(listed);
  const auto streamed = first->as<DisplayList>().current;
  const auto* leftInfo = find(listed->as<WindowList>(), left);
  const auto* rightInfo = find(listed->as<WindowList>(), right);
  ASSERT_TRUE(leftInfo && rightInfo && leftInfo->display && rightInfo->display);
  ASSERT_NE(*leftInfo->display, *rightInfo->display);
  const auto* other = *leftInfo->display == streamed ? rightInfo : leftInfo;
  const auto target = *other->display;
  const auto& targetInfo = *std::find_if(first->as<DisplayList>().displays.begin(), first->as<DisplayList>().displays.end(),
                                         [&](const DisplayInfo& d) { return d.id == target; });

  at = c.lines().size();
  send(ControlMessage::selectWindow(other->id));
  auto moved = vztest::waitControl(c, ControlMessage::Kind::displays, 5s, at);
  ASSERT_TRUE(moved) << hostText();
  EXPECT_EQ(moved->as<DisplayList>().current, target);
  auto changed = vztest::waitControl(c, ControlMessage::Kind::streamChanged, 5s, at);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->as<StreamDescription>().desktopWidth, 640);
  // The pointer goes to the display's middle beside the stream's change, not before it: read it
  // until it is there.
  int px = -1, py = -1;
  const auto pointerThere = [&] {
    Window root, child;
    int wx, wy;
    unsigned mask;
    XQueryPointer(app.display(), DefaultRootWindow(app.display()), &root, &child, &px, &py, &wx, &wy, &mask);
    return std::abs(px - (targetInfo.x + 320)) <= 2 && std::abs(py - 360) <= 2;
  };
  EXPECT_TRUE(vztest::waitUntil(pointerThere, 5s))
      << "the pointer at " << px << "," << py << ", not at " << targetInfo.x + 320 << ",360\n" << hostText();
}

// The user clicks a window on the streamed monitor, taking the focus from one on the other
// monitor, and picks that other monitor in the client at once: the click's change of the
// focus, confirmed after the pick, does not take the stream back.
TEST_F(HostFeatures, TheClientsPickIsNotTakenBackByTheClickJustBeforeIt) {
  vztest::XClient app;
  ASSERT_TRUE(app.ok());
  const auto [left, right] = twoMonitors(app);
  const auto active = [&] {
    auto a = cardinals(app, DefaultRootWindow(app.display()), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return a.empty() ? 0ul : a[0];
  };
  vztest::run({"wmctrl", "-i", "-a", std::to_string(right)}, {{"DISPLAY", x.name()}});
  ASSERT_TRUE(vztest::waitUntil([&] { return active() == right; }, 5s));
  auto welcome = connect({"displays", "mouse"}, {"--quiet-frames"});
  ASSERT_TRUE(welcome) << hostText();
  auto& c = *client;
  auto first = vztest::waitControl(c, ControlMessage::Kind::displays, 5s);
  ASSERT_TRUE(first);
  std::optional<std::uint32_t> leftID, rightID;
  for (const auto& d : first->as<DisplayList>().displays) (d.x == 0 ? leftID : rightID) = d.id;
  ASSERT_TRUE(leftID && rightID) << xrandr({"--listmonitors"});
  ASSERT_EQ(first->as<DisplayList>().current, *leftID);

  // A key first (the host follows the window in use from the right one), then the pointer onto
  // the left window and a click there, and the pick of the right monitor right after it.
  send(ControlMessage::key(KeyEvent{225, true, {}}));
  send(ControlMessage::key(KeyEvent{225, false, {}}));
  DatagramSequencer sequence;
  client->write("datagram " + vztest::hex(sequence.make(datagram::PointerAbsolute{NormalizedPoint::fromFractions(
                                                            240.0 / 640, 210.0 / 720)}).encoded()));
  EXPECT_TRUE(vztest::waitUntil([&] {
    Window root, child;
    int px = 0, py = 0, wx, wy;
    unsigned mask;
    XQueryPointer(app.display(), DefaultRootWindow(app.display()), &root, &child, &px, &py, &wx, &wy, &mask);
    return std::abs(px - 240) <= 2 && std::abs(py - 210) <= 2;
  }, 5s)) << hostText();
  send(ControlMessage::mouseButton(MouseButtonEvent{MouseButton::left, true, 1, {}}));
  send(ControlMessage::mouseButton(MouseButtonEvent{MouseButton::left, false, 1, {}}));
  send(ControlMessage::selectDisplay(*rightID));
  ASSERT_TRUE(vztest::waitUntil([&] { return active() == left; }, 5s)) << "the click did not focus the left window";
  // The stream's display as the client was last told it.
  const auto current = [&] {
    std::optional<std::uint32_t> shown;
    for (std::size_t from = 0, line; auto m = vztest::waitControl(c, ControlMessage::Kind::displays, 0s, from, &line);
         from = line + 1)
      shown = m->as<DisplayList>().current;
    return shown;
  };
  ASSERT_TRUE(vztest::waitUntil([&] { return current() == rightID; }, 5s)) << hostText();

  // Focus following ends 3 s after the last input: by then the change was long confirmed.
  EXPECT_FALSE(vztest::waitUntil([&] { return current() != rightID; }, 4s)) << hostText();
  EXPECT_EQ(hostText().find("following the window in use"), std::string::npos) << hostText();
}

// Each change of the host's screen size reaches the client's stream, brought by RandR's notice
// rather than by the capture's look at the displays once a second (which a busy machine makes no
// slower to see than the notice): the host's line names the path that saw each change.
TEST_F(HostFeatures, EveryScreenSizeChangeReachesTheStreamByRandRsNotice) {
  xrandr({"--newmode", "1024x768", "65.00", "1024", "1048", "1184", "1344", "768", "771", "777", "806"});
  xrandr({"--newmode", "1600x900", "108.00", "1600", "1624", "1704", "1800", "900", "901", "904", "1000"});
  for (const char* mode : {"1024x768", "1600x900"}) xrandr({"--addmode", "screen", mode});
  auto welcome = connect({"displays"}, {"--quiet-frames"});
  ASSERT_TRUE(welcome) << hostText();
  auto& c = *client;
  // Twenty changes in a row: a follower that looks only now and then misses most of them.
  const std::pair<int, int> cycle[] = {{1024, 768}, {1600, 900}, {1280, 720}, {1600, 900}};
  for (int i = 0; i < 20; ++i) {
    const auto& [w, h] = cycle[i % 4];
    const std::string mode = std::to_string(w) + "x" + std::to_string(h);
    const auto at = c.lines().size();
    xrandr({"--output", "screen", "--mode", mode, "--fb", mode});
    const auto tag = "\"t\":\"" + std::string(ControlMessage::typeName(ControlMessage::Kind::streamChanged)) + "\"";
    const auto shown = c.waitFor(
        [&](const std::string& l) {
          if (!l.starts_with("control ") || l.find(tag) == std::string::npos) return false;
          const auto d = ControlMessage::decode(Bytes(l.begin() + 8, l.end())).as<StreamDescription>();
          return d.desktopWidth == w && d.desktopHeight == h;
        },
        30s, at);
    ASSERT_TRUE(shown) << "no stream of " << mode << "\n" << xrandr({}) << hostText();
  }
  // A look may now and then see a change just before its notice is read; without the notice every
  // change would be seen on a look.
  const auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const auto text = hostText();
  EXPECT_GE(count(text, "(the desktop reported it)"), 10) << text;
}

TEST_F(HostFeatures, VirtualDisplayIsMadeStreamedAtItsSizeAndRemovedWithTheSession) {
  auto welcome = connect({"displays", "virtualDisplay"}, {}, {}, 1000, 700);
  ASSERT_TRUE(welcome) << hostText();
  ASSERT_EQ(welcome->features, (std::vector<std::string>{"displays", "virtualDisplay"}));
  auto& c = *client;
  std::size_t at = 0;
  ASSERT_TRUE(vztest::waitControl(c, ControlMessage::Kind::displays, 5s, 0, &at));
  ++at;
  send(ControlMessage::virtualDisplay(VirtualDisplayState{true, std::nullopt}));
  auto state = vztest::waitControl(c, ControlMessage::Kind::virtualDisplay, 15s, at);
  ASSERT_TRUE(state) << hostText();
  EXPECT_TRUE(state->as<VirtualDisplayState>().enabled) << state->as<VirtualDisplayState>().reason.value_or("");

  // The X server lists it beside the screen, at the client's size.
  EXPECT_NE(xrandr({"--listmonitors"}).find("Kuv Plim 1000/165x700/116+1280+0"), std::string::npos)
      << xrandr({"--listmonitors"}) << hostText();
  auto changed = vztest::waitControl(c, ControlMessage::Kind::streamChanged, 5s, at);
  ASSERT_TRUE(changed) << hostText();
  EXPECT_EQ(changed->as<StreamDescription>().width, 1000);
  EXPECT_EQ(changed->as<StreamDescription>().height, 700);
  auto listed = vztest::waitControl(c, ControlMessage::Kind::displays, 5s, at);
  ASSERT_TRUE(listed);
  const auto& displays = listed->as<DisplayList>();
  auto current = std::find_if(displays.displays.begin(), displays.displays.end(),
                              [&](const DisplayInfo& d) { return d.id == displays.current; });
  ASSERT_NE(current, displays.displays.end());
  EXPECT_EQ(current->virtualDisplay, true);
  EXPECT_EQ(current->width, 1000);

  // Its frames are 1000x700 and show what lies on it: a magenta window placed there.
  vztest::XClient app;
  ASSERT_TRUE(app.ok());
  app.window("On the virtual display", "Probe", 0xff00ff, 1280 + 100, 100, 400, 300);
  auto frame = c.waitFor([](const std::string& l) { return vztest::startsWith(l, "frame ") && l.find(" 1000 700 ") != std::string::npos; },
                         10s, at);
  ASSERT_TRUE(frame) << c.text();
  std::array<double, 3> magenta{};
  EXPECT_TRUE(vztest::waitUntil([&] {
    magenta = probe(c, 200, 200, 200, 150);
    return magenta[1] > 180 && magenta[2] > 180;
  }, 10s)) << "Y " << magenta[0] << " Cb " << magenta[1] << " Cr " << magenta[2];

  // A new viewport reshapes it.
  at = c.lines().size();
  send(ControlMessage::viewport(Viewport{900, 600, 1.0, "window"}));
  changed = vztest::waitControl(c, ControlMessage::Kind::streamChanged, 10s, at);
  ASSERT_TRUE(changed) << hostText();
  EXPECT_EQ(changed->as<StreamDescription>().width, 900);
  EXPECT_EQ(changed->as<StreamDescription>().height, 600);
  EXPECT_NE(xrandr({"--listmonitors"}).find("Kuv Plim 900/165x600/116+1280+0"), std::string::npos)
      << xrandr({"--listmonitors"});

  // No longer wanted: it goes, and the stream is back on the screen.
  at = c.lines().size();
  send(ControlMessage::virtualDisplay(VirtualDisplayState{false, std::nullopt}));
  state = vztest::waitControl(c, ControlMessage::Kind::virtualDisplay, 10s, at);
  ASSERT_TRUE(state) << hostText();
  EXPECT_FALSE(state->as<VirtualDisplayState>().enabled);
  EXPECT_TRUE(vztest::waitUntil([&] { return xrandr({"--listmonitors"}).find("Kuv Plim") == std::string::npos; }, 5s))
      << xrandr({"--listmonitors"});
  changed = vztest::waitControl(c, ControlMessage::Kind::streamChanged, 5s, at);
  ASSERT_TRUE(changed) << hostText();
  EXPECT_EQ(changed->as<StreamDescription>().desktopWidth, 1280);

  // Wanted again, at the last viewport; the session's end takes it away and gives the
  // framebuffer's room back.
  at = c.lines().size();
  send(ControlMessage::virtualDisplay(VirtualDisplayState{true, std::nullopt}));
  state = vztest::waitControl(c, ControlMessage::Kind::virtualDisplay, 10s, at);
  ASSERT_TRUE(state) << hostText();
  EXPECT_TRUE(state->as<VirtualDisplayState>().enabled);
  EXPECT_NE(xrandr({"--listmonitors"}).find("Kuv Plim 900/165x600/116+1280+0"), std::string::npos)
      << xrandr({"--listmonitors"});
  send(ControlMessage::bye("the client closed the session"));
  ASSERT_TRUE((*host)->waitForText("session: ended", 10s)) << hostText();
  EXPECT_TRUE(vztest::waitUntil([&] { return xrandr({"--listmonitors"}).find("Kuv Plim") == std::string::npos; }, 5s))
      << xrandr({"--listmonitors"});
  EXPECT_NE(xrandr({}).find("current 1280 x 720"), std::string::npos) << xrandr({});
}

TEST_F(HostFeatures, SystemSoundReachesTheClientAtItsPitch) {
  vztest::PulseServer pulse;
  if (!pulse.ready() || !vztest::haveProgram("pacat")) GTEST_SKIP() << "PulseAudio is not installed";
  vztest::TempDir dir;
  const auto received = (dir / "received.raw").string();
  auto welcome = connect({"audio"}, {"--quiet-frames", "--sound", received});
  ASSERT_TRUE(welcome) << hostText();
  ASSERT_EQ(welcome->features, (std::vector<std::string>{"audio"}));
  send(ControlMessage::audio(true));
  ASSERT_TRUE((*host)->waitForText("session: this computer's sound on", 10s)) << hostText();

  // 1.5 s of a 1 kHz sine at half scale, played into the null sink the host listens to.
  const auto played = (dir / "tone.raw").string();
  vztest::writeStereoTone(played, 1000, 1.5, 16384);
  int status = -1;
  vztest::run({"pacat", "--playback", "-d", "vsink", "--raw", "--rate=48000", "--channels=2", "--format=s16le", played},
              {}, &status);
  ASSERT_EQ(status, 0);
  auto channels = client->waitForText("sound ", 5s);
  ASSERT_TRUE(channels) << client->text() << hostText();
  const int n = std::stoi(channels->substr(6));
  ASSERT_TRUE(n == 1 || n == 2);

  const auto heard = vztest::settledTone(received, n);
  EXPECT_NEAR(heard.seconds, 1.5, 0.1) << "loud from " << heard.first << " to " << heard.last << " of " << heard.samples;
  EXPECT_NEAR(heard.hz, 1000, 20);
  EXPECT_NEAR(heard.peak, 16384, 3000);
}

TEST_F(HostFeatures, TheClientsMicrophoneIsPlayedIntoTheHostsVirtualSink) {
  vztest::PulseServer pulse;
  if (!pulse.ready() || !vztest::haveProgram("parec")) GTEST_SKIP() << "PulseAudio is not installed";
  auto welcome = connect({"mic"}, {"--quiet-frames"});
  ASSERT_TRUE(welcome) << hostText();
  ASSERT_EQ(welcome->features, (std::vector<std::string>{"mic"})) << hostText();
  // What the host plays into the null sink, recorded from its monitor. An idle null sink
  // renders up to 2 s ahead and takes that long to come down to the recorder's latency;
  // until it has, it takes nothing from its streams. Speech starts once it has.
  vztest::TempDir dir;
  const auto raw = (dir / "played.raw").string();
  vztest::Tone tone;
  {
    auto rec = pulse.record("vsink", raw);
    send(ControlMessage::mic(true));
    ASSERT_TRUE((*host)->waitForText("session: the client's microphone is played into ", 10s)) << hostText();
    client->write("mic 700 1500");
    EXPECT_TRUE(client->waitForText("mic done", 5s));
    // Recorded until the tone has ended, however far behind the client a busy machine plays it.
    tone = vztest::settledTone(raw, 1);
    kill(rec.pid(), SIGINT);
    rec.wait(2s);
  }
  EXPECT_TRUE((*host)->waitForText("sound: the client's microphone is arriving", 1s)) << hostText();
  const auto mic = vztest::micCounts(**host);
  EXPECT_GE(mic.packets, 75) << hostText();
  vztest::expectWholeTone(tone, 1.5, mic);
  EXPECT_NEAR(tone.hz, 700, 20);
  EXPECT_GT(tone.peak, 8000);
}

TEST_F(HostFeatures, FocusedTextFieldOfAnApplicationIsReported) {
  vztest::AccessibilityBus bus(x.name());
  if (!bus.ready()) GTEST_SKIP() << bus.why();

  auto welcome = connect({"displays"}, {"--quiet-frames"}, {{"DBUS_SESSION_BUS_ADDRESS", bus.sessionBus()}});
  ASSERT_TRUE(welcome) << hostText();
  auto& c = *client;
  // The first reading: nothing focused.
  std::size_t at = 0;
  auto first = vztest::waitControl(c, ControlMessage::Kind::textFocus, 10s, 0, &at);
  ASSERT_TRUE(first) << hostText();
  EXPECT_FALSE(first->as<bool>());

  auto appEnv = bus.environment();
  appEnv["QT_QPA_PLATFORM"] = "xcb";
  appEnv["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
  {
    vztest::Process app({VZ_TEXT_FIELD_APP, "text"}, appEnv);
    auto focused = vztest::waitControl(c, ControlMessage::Kind::textFocus, 20s, at + 1, &at);
    ASSERT_TRUE(focused) << hostText();
    EXPECT_TRUE(focused->as<bool>());
    EXPECT_TRUE((*host)->waitForText("focus: text input (text in Focus Probe, editable)", 1s)) << hostText();
  }
  // The application gone, the focus is no longer in a text field.
  auto gone = vztest::waitControl(c, ControlMessage::Kind::textFocus, 20s, at + 1);
  ASSERT_TRUE(gone) << hostText();
  EXPECT_FALSE(gone->as<bool>());
}

TEST_F(HostFeatures, PenZoomAndSwipesReachTheXServerAndTheWindowManager) {
  vztest::XClient xc;
  ASSERT_TRUE(xc.ok());
  Display* d = xc.display();
  const Window canvas = xc.window("Canvas", "Canvas", 0x202020, 0, 0, 1280, 720);
  XSelectInput(d, canvas, ButtonPressMask | ButtonReleaseMask);
  XSync(d, False);
  auto welcome = connect({"pen", "mouse"}, {"--quiet-frames"});
  ASSERT_TRUE(welcome) << hostText();
  ASSERT_EQ(welcome->features, (std::vector<std::string>{"pen", "mouse"}));

  // Button events on the canvas: (button, Control held) for each press, and the releases.
  std::vector<std::pair<unsigned, bool>> presses;
  int releases = 0;
  auto readEvents = [&] {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ButtonPress) presses.emplace_back(e.xbutton.button, (e.xbutton.state & ControlMask) != 0);
      if (e.type == ButtonRelease) ++releases;
    }
  };

  // Without a tablet device the pen moves the pointer to where it points and clicks.
  PenState pen;
  pen.sample.x = 16384;
  pen.sample.y = 32768;
  pen.inRange = true;
  send(ControlMessage::pen(pen));
  int px = -1, py = -1;
  EXPECT_TRUE(vztest::waitUntil([&] {
    Window root, child;
    int wx, wy;
    unsigned mask;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &px, &py, &wx, &wy, &mask);
    return std::abs(px - 320) <= 2 && std::abs(py - 360) <= 2;
  }, 5s)) << px << "," << py << "\n" << hostText();
  pen.contact = true;
  pen.sample.pressure = 40000;
  send(ControlMessage::pen(pen));
  pen.contact = false;
  send(ControlMessage::pen(pen));
  EXPECT_TRUE(vztest::waitUntil([&] {
    readEvents();
    return !presses.empty() && releases > 0;
  }, 5s));
  ASSERT_FALSE(presses.empty());
  EXPECT_EQ(presses.front(), std::make_pair(1u, false));
  EXPECT_TRUE((*host)->waitForText("input: the pen moves and clicks the pointer only (", 1s)) << hostText();

  // Pinching out by a quarter is two Control+wheel-up steps.
  presses.clear();
  for (auto [value, phase] : {std::pair{0.0, GesturePhase::began}, {0.25, GesturePhase::changed}, {0.0, GesturePhase::ended}})
    send(ControlMessage::gesture(GestureEvent{GestureEvent::Kind::zoom, value, phase}));
  EXPECT_TRUE(vztest::waitUntil([&] {
    readEvents();
    return presses.size() >= 2;
  }, 5s));
  EXPECT_EQ(presses, (std::vector<std::pair<unsigned, bool>>{{4u, true}, {4u, true}}));

  // A swipe to the left brings the window manager's next desktop.
  auto currentDesktop = [&] {
    std::istringstream lines(vztest::run({"wmctrl", "-d"}, {{"DISPLAY", x.name()}}));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream in(line);
      int number;
      std::string mark;
      if (in >> number >> mark && mark == "*") return number;
    }
    return -1;
  };
  ASSERT_EQ(currentDesktop(), 0);
  for (auto [value, phase] : {std::pair{0.0, GesturePhase::began}, {-0.2, GesturePhase::changed},
                              {-0.2, GesturePhase::changed}, {-0.2, GesturePhase::changed}, {0.0, GesturePhase::ended}})
    send(ControlMessage::gesture(GestureEvent{GestureEvent::Kind::swipeHorizontal, value, phase}));
  EXPECT_TRUE(vztest::waitUntil([&] { return currentDesktop() == 1; }, 5s)) << hostText();
  EXPECT_TRUE((*host)->waitForText("input: swipe left -> desktop 2 of ", 1s)) << hostText();
}

TEST_F(HostFeatures, TheDisplayIsKeptAwakeWhileTheSessionRuns) {
  if (!vztest::haveDbusMock() || !vztest::haveProgram("gdbus")) GTEST_SKIP() << "python3-dbusmock or gdbus is missing";
  vztest::DBusBus bus;
  if (!bus.ready()) GTEST_SKIP() << "no dbus-daemon for a session bus";
  const std::string saverName = "org.freedesktop.ScreenSaver", saverPath = "/org/freedesktop/ScreenSaver";
  vztest::DBusMock saver(bus.address(), false, {saverName, saverPath, saverName}, saverName, saverPath);
  ASSERT_TRUE(saver.ready()) << saver.log();
  // The session's inhibition gets cookie 7, any other 8.
  saver.call("org.freedesktop.DBus.Mock.AddMethods",
             {saverName, "[('Inhibit', 'ss', 'u', 'ret = 7 if args[1].startswith(\"Kuv Plim session\") else 8'), "
                         "('UnInhibit', 'u', '', ''), ('GetActive', '', 'b', 'ret = False'), ('Lock', '', '', '')]"});

  auto welcome = connect({}, {"--quiet-frames"}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(welcome) << hostText();
  EXPECT_TRUE(vztest::waitUntil(
      [&] { return saver.calls().find("'Inhibit', [<'vuzorud'>, <'Kuv Plim session with Desk'>]") != std::string::npos; },
      5s))
      << saver.calls() << hostText();
  EXPECT_EQ(saver.calls().find("'UnInhibit', [<uint32 7>]"), std::string::npos);

  send(ControlMessage::bye("the client closed the session"));
  ASSERT_TRUE((*host)->waitForText("session: ended", 10s)) << hostText();
  EXPECT_TRUE(vztest::waitUntil([&] { return saver.calls().find("'UnInhibit', [<uint32 7>]") != std::string::npos; }, 5s))
      << saver.calls() << hostText();
}

}  // namespace
