// The client's window against a real host: the executable's client role shows
// its window on an X server of its own (with openbox), the host's screen on
// another; xdotool drives the window, and what it does arrives in the host's X
// server: the pointer lands where it points in the letter-boxed picture, a
// click and a key reach the host's window. Closing the window puts the session
// away instead of ending it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "tests/e2e/HostLink.h"
#include "tests/support/Peers.h"
#include "tests/support/XClient.h"  // X11 last: its macros clash with kit names

using namespace std::chrono_literals;
using vztest::LineProcess;

namespace {

std::string x(const std::string& display, const std::string& command) {
  return vztest::run({"sh", "-c", command}, {{"DISPLAY", display}});
}

}  // namespace

TEST(ClientWindowE2E, XdotoolInTheWindowReachesTheHostAndClosingStows) {
  if (!vztest::haveProgram("Xvfb") || !vztest::haveProgram("xdotool") || !vztest::haveProgram("openbox"))
    GTEST_SKIP() << "Xvfb, xdotool or openbox missing";
  vztest::XServer hostX{1280, 720};
  ASSERT_TRUE(hostX.ready());
  vztest::XClient painter;  // on the host's screen
  ASSERT_TRUE(painter.ok());
  Display* d = painter.display();
  Window target = painter.window("target", "Target", 0x336699, 0, 0, 1280, 720);
  XSelectInput(d, target, KeyPressMask | ButtonPressMask);
  XSetInputFocus(d, target, RevertToParent, CurrentTime);
  XSync(d, False);

  vztest::HostProcess host(hostX.name(), {"--source", "display"}, {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  ASSERT_FALSE(host.link.empty()) << host->text();
  const std::string link = host.link;

  vztest::XServer clientX{1280, 800, true};
  ASSERT_TRUE(clientX.ready());
  vztest::TempDir clientHome;
  const auto stowShot = (clientHome.path() / "stow.png").string();
  auto clientEnv = vztest::appEnvironment(clientX.name(), clientHome.path(), true);  // its window on its display
  clientEnv.push_back({"DBUS_SESSION_BUS_ADDRESS", "disabled:"});
  LineProcess client({VZ_VUZORUD, "--link", link, "--name", "Desk", "--state", (clientHome.path() / "state").string(),
                      "--tcp-listen", "127.0.0.1:0", "--snapshot-stow", stowShot},
                     clientEnv);
  ASSERT_TRUE(client.waitForText("session view: in its window", 20s)) << client.text();
  const auto welcome = client.waitForText("session: welcome from ", 15s);
  ASSERT_TRUE(welcome) << client.text();
  // In a session the window is titled with the host's name.
  const auto from = welcome->find("welcome from ") + 13;
  const std::string hostName = welcome->substr(from, welcome->find(" (", from) - from);

  // The window's content area; the picture fills its width (the window is wider than 16:9).
  std::string id;
  vztest::waitUntil([&] {
    std::istringstream(x(clientX.name(), "xdotool search --onlyvisible --name '^" + hostName + "$'")) >> id;
    return !id.empty();
  });
  ASSERT_FALSE(id.empty());
  x(clientX.name(), "xdotool windowactivate --sync " + id);
  std::istringstream geometry(x(clientX.name(), "xdotool getwindowgeometry --shell " + id));
  std::map<std::string, int> g;
  for (std::string line; std::getline(geometry, line);)
    if (auto eq = line.find('='); eq != std::string::npos) g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  ASSERT_GT(g["WIDTH"], 100);

  // A quarter of the way across and halfway down the lower part (below the menu bar), roughly.
  const int cx = g["X"] + g["WIDTH"] / 4, cy = g["Y"] + g["HEIGHT"] / 2;
  auto hostPointer = [&] { return painter.pointer(); };
  bool moved = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !moved && std::chrono::steady_clock::now() < until;) {
    x(clientX.name(), "xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " mousemove_relative 1 0");
    std::this_thread::sleep_for(200ms);
    auto [hx, hy] = hostPointer();
    moved = std::abs(hx - 320) < 40 && hy > 100 && hy < 620;
  }
  EXPECT_TRUE(moved) << hostPointer().first << "," << hostPointer().second << "\n" << client.text();

  x(clientX.name(), "xdotool click 1 key b");
  bool button = false, keyB = false;
  const KeyCode b = XKeysymToKeycode(d, XStringToKeysym("b"));
  vztest::waitUntil([&] {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ButtonPress) button = true;
      if (e.type == KeyPress && e.xkey.keycode == b) keyB = true;
    }
    return button && keyB;
  });
  EXPECT_TRUE(button);
  EXPECT_TRUE(keyB);

  // Closing the window puts the session away: the panel shows, the session goes on.
  x(clientX.name(), "wmctrl -i -c " + id);
  EXPECT_TRUE(client.waitForText("stow: put away, the small window at ", 10s)) << client.text();
  EXPECT_TRUE(client.waitForText("session: put away; video paused", 5s)) << client.text();
  // The panel shows the host's display from the previews the host sends while put away.
  auto shot = client.waitForText("stow: snapshot of the small window (", 10s);
  ASSERT_TRUE(shot) << client.text();
  EXPECT_NE(shot->find(" picture) written to "), std::string::npos) << *shot;
  if (const char* dir = std::getenv("VZ_SCREENSHOT_DIR"))
    std::filesystem::copy_file(stowShot, std::string(dir) + "/stow-e2e.png", std::filesystem::copy_options::overwrite_existing);
  EXPECT_FALSE(client.waitForText("session: ended", 1s)) << client.text();
}
