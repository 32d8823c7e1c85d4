// The shell's windows on a real X server with a window manager and a tray host: the pairing
// prompt floats at the top right on every workspace without taking the keyboard, Approve arms
// after its delay; the running program's tray icon is embedded in the tray and its status
// window shows, opened at launch without taking the keyboard; a window takes the keyboard only
// when asked for. Screenshots land in build/screenshots.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QPushButton>
#include <QTemporaryDir>
#include <QWidget>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "app/host/ui/PairingPrompt.h"
#include "app/host/ui/UiStyle.h"
#include "tests/app/shell_x11/ShellX11.h"
#include "tests/support/TestDesktop.h"

using namespace vztest;

namespace {

// A child process ended on scope exit.
struct Child {
  pid_t pid;
  ~Child() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

std::string hexWindow(WId id) {
  std::ostringstream s;
  s << "0x" << std::hex << id;
  return s.str();
}

// Clicks the middle of a widget through the X server.
void click(QWidget* w) {
  const QPoint p = w->mapToGlobal(w->rect().center());
  shellDisplay->run("xdotool mousemove " + std::to_string(p.x()) + " " + std::to_string(p.y()) + " click 1");
}

// The lines of `xwininfo -root -tree` under the first window whose line holds `parent`.
std::vector<std::string> childrenOf(const std::string& tree, const std::string& parent) {
  std::vector<std::string> out;
  std::istringstream in(tree);
  std::string line;
  std::size_t depth = std::string::npos;
  while (std::getline(in, line)) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (depth == std::string::npos) {
      if (line.find(parent) != std::string::npos) depth = indent;
      continue;
    }
    if (indent == std::string::npos) continue;
    if (indent <= depth) break;
    out.push_back(line);
  }
  return out;
}

// A window's frame on the screen: its place and size with the window manager's frame around it.
QRect frameOf(const std::string& window) {
  // xwininfo's absolute place is the window's own inside the frame (xdotool's is off by the frame).
  std::map<std::string, int> g;
  std::istringstream lines(shellDisplay->run("xwininfo -id " + window));
  for (std::string line; std::getline(lines, line);)
    if (auto colon = line.find(':'); colon != std::string::npos)
      g[trimmed(line.substr(0, colon).erase(0, line.find_first_not_of(' ')))] = std::atoi(line.c_str() + colon + 1);
  int left = 0, right = 0, top = 0, bottom = 0;
  const std::string extents = shellDisplay->run("xprop -id " + window + " _NET_FRAME_EXTENTS");
  if (auto eq = extents.find('='); eq != std::string::npos)
    std::sscanf(extents.c_str() + eq + 1, " %d, %d, %d, %d", &left, &right, &top, &bottom);
  return QRect(g["Absolute upper-left X"] - left, g["Absolute upper-left Y"] - top, g["Width"] + left + right,
               g["Height"] + top + bottom);
}

// The first window whose name is `name` exactly, or "".
std::string windowNamed(const std::string& name) {
  const std::string found = trimmed(shellDisplay->run("xdotool search --onlyvisible --name '^" + name + "$'"));
  return found.substr(0, found.find('\n'));
}

}  // namespace

TEST(ShellWindows, PairingPromptFloatsTopRightKeepsTheFocusAndArmsApprove) {
  Child probe{spawn({VZ_TEXT_FIELD_APP, "text"})};
  ASSERT_TRUE(pumpFor([] { return focusedWindowName() == "Focus Probe"; })) << focusedWindowName();

  int approved = 0, denied = 0;
  vzhost::PairingPrompt prompt(3.0, {}, vztest::desktop());  // longer than the real 1 s, so a loaded machine still clicks before it
  const std::string device(64, 'a');
  prompt.show({device, "Pat's Laptop", "123456"}, [&] { ++approved; }, [&] { ++denied; });
  QWidget* panel = prompt.panel(device);
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(pumpFor([&] { return panel->isVisible(); }));
  pumpFor([] { return false; }, 400);  // the window manager frames it, the prompt places it again

  const std::string state = shellDisplay->run("xprop -id " + hexWindow(panel->winId()) + " _NET_WM_STATE _NET_WM_DESKTOP");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("= 4294967295"), std::string::npos) << state;  // every workspace
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  const QRect frame = panel->frameGeometry();
  EXPECT_NEAR(frame.right(), screen.right() - 16, 4) << frame.x() << "," << frame.y();
  EXPECT_NEAR(frame.top(), screen.top() + 8, 4);
  EXPECT_EQ(focusedWindowName(), "Focus Probe");

  const QImage picture = screenshot(frame, "pairing-prompt");
  EXPECT_GT(colours(picture), 8);

  // Approve does nothing until it is armed; then one click answers.
  click(prompt.approveButton(device));
  pumpFor([] { return false; }, 200);
  EXPECT_EQ(approved, 0);
  ASSERT_TRUE(pumpFor([&] { return prompt.approveButton(device)->isEnabled(); }, 6000));
  click(prompt.approveButton(device));
  EXPECT_TRUE(pumpFor([&] { return approved == 1; }, 3000));
  EXPECT_EQ(denied, 0);
}

TEST(ShellWindows, TheProgramsTrayIconIsEmbeddedAndItsStatusWindowShows) {
  QTemporaryDir state;
  Child host{spawn({"env", "-u", "QT_QPA_PLATFORM", VZ_VUZORUD, "--show-window", "--state", state.path().toStdString(), "--source", "test-pattern",
                    "--exit-after", "40", "--link", "vuzorud://pair?unreadable"})};
  std::string window;
  ASSERT_TRUE(pumpFor([&] {
    window = trimmed(shellDisplay->run("xdotool search --name '^Hosting This Computer$'"));
    return !window.empty();
  }, 20000));
  window = window.substr(0, window.find('\n'));

  std::vector<std::string> icons;
  ASSERT_TRUE(pumpFor([&] {
    icons = childrenOf(shellDisplay->run("xwininfo -root -tree"), "\"panel\": (\"panel\" \"trayer\")");
    for (const auto& line : icons)
      if (line.find("(\"vuzorud\" \"vuzorud\")") != std::string::npos) return true;
    return false;
  }, 10000)) << "tray children: " << icons.size();

  pumpFor([] { return false; }, 1000);  // the status window paints its sections
  std::map<std::string, int> g;
  std::istringstream lines(shellDisplay->run("xdotool getwindowgeometry --shell " + window));
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos) g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  ASSERT_GT(g["WIDTH"], 300);
  const QImage picture = screenshot(QRect(g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]), "status-window");
  EXPECT_GT(colours(picture), 8);

  // The client window, opened beside it for the link, fits on this screen of 1280 by 800, which
  // is smaller than its usual size.
  std::string client;
  ASSERT_TRUE(pumpFor([&] { return !(client = windowNamed("Kuv Plim")).empty(); }, 10000));
  const QRect frame = frameOf(client);
  EXPECT_TRUE(QRect(0, 0, 1280, 800).contains(frame))
      << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
}

// Opened at launch (--show-window), the status window leaves the keyboard with the program the
// user types in.
TEST(ShellWindows, TheStatusWindowOpenedAtLaunchLeavesTheKeyboardWhereItWas) {
  Child probe{spawn({VZ_TEXT_FIELD_APP, "text"})};
  ASSERT_TRUE(pumpFor([] { return focusedWindowName() == "Focus Probe"; })) << focusedWindowName();
  QTemporaryDir state;
  Child host{spawn({"env", "-u", "QT_QPA_PLATFORM", VZ_VUZORUD, "--show-window", "--state", state.path().toStdString(),
                    "--source", "test-pattern", "--service", "http://127.0.0.1:9", "--exit-after", "40"})};
  std::string status;
  ASSERT_TRUE(pumpFor([&] { return !(status = windowNamed("Hosting This Computer")).empty(); }, 20000));
  // Once the window manager has framed it, it would have given it the keyboard.
  ASSERT_TRUE(pumpFor([&] {
    return shellDisplay->run("xprop -id " + status + " _NET_FRAME_EXTENTS").find('=') != std::string::npos;
  }));
  EXPECT_FALSE(pumpFor([] { return focusedWindowName() != "Focus Probe"; }, 500)) << focusedWindowName();
}

// A window shown without the keyboard leaves it with the program in use; asked for later (from
// the menu), whether it was closed in between or is still open, it takes it.
TEST(ShellWindows, AWindowShownWithoutTheKeyboardTakesItOnlyWhenAskedFor) {
  for (const bool closedBetween : {false, true}) {
    SCOPED_TRACE(closedBetween ? "closed in between" : "still open");
    Child probe{spawn({VZ_TEXT_FIELD_APP, "text"})};
    ASSERT_TRUE(pumpFor([] { return focusedWindowName() == "Focus Probe"; })) << focusedWindowName();
    QWidget window;
    window.setWindowTitle("Shown Here");
    window.resize(300, 200);
    vzhost::ui::showWindow(&window, false);
    ASSERT_TRUE(pumpFor([&] {
      return shellDisplay->run("xprop -id " + hexWindow(window.winId()) + " _NET_FRAME_EXTENTS").find('=') !=
             std::string::npos;
    }));
    EXPECT_FALSE(pumpFor([] { return focusedWindowName() != "Focus Probe"; }, 500)) << focusedWindowName();
    if (closedBetween) {
      window.hide();
      ASSERT_TRUE(pumpFor([&] { return windowNamed("Shown Here").empty(); }));
    }
    vzhost::ui::showWindow(&window, true);
    EXPECT_TRUE(pumpFor([] { return focusedWindowName() == "Shown Here"; })) << focusedWindowName();
  }
}

// The status and client windows, frames included, lie on this screen of 1280 by 800 whatever the
// font and its size: the client window is smaller than its usual size here, and the status
// window's usual height does not fit once its texts are larger.
TEST(ShellWindows, BothWindowsFitTheScreenWhateverTheFont) {
  struct Case {
    std::string family;
    std::string dpi;  // Qt's font resolution: 120 draws every text a quarter larger
  } cases[] = {{"Noto Sans", "96"}, {"DejaVu Sans", "96"}, {"Cantarell", "96"}, {"Noto Sans", "120"}};
  const QRect screen(0, 0, 1280, 800);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family + " at " + c.dpi + " dpi");
    QTemporaryDir state;
    const std::string fonts = state.filePath("fonts.conf").toStdString();
    std::ofstream(fonts) << "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\"><fontconfig>"
                            "<include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>"
                            "<match target=\"pattern\"><edit name=\"family\" mode=\"prepend\" binding=\"strong\">"
                            "<string>" << c.family << "</string></edit></match></fontconfig>";
    Child program{spawn({"env", "-u", "QT_QPA_PLATFORM", "FONTCONFIG_FILE=" + fonts, "QT_FONT_DPI=" + c.dpi, VZ_VUZORUD,
                         "--show-window", "--state", state.path().toStdString(), "--source", "test-pattern",
                         "--exit-after", "40", "--link", "vuzorud://pair?unreadable"})};
    std::string status, client;
    ASSERT_TRUE(pumpFor([&] {
      status = windowNamed("Hosting This Computer");
      client = windowNamed("Kuv Plim");
      return !status.empty() && !client.empty();
    }, 20000));
    // Placed once the window manager has framed them.
    QRect statusFrame, clientFrame;
    EXPECT_TRUE(pumpFor([&] {
      statusFrame = frameOf(status), clientFrame = frameOf(client);
      return screen.contains(statusFrame) && screen.contains(clientFrame);
    }, 15000)) << "status " << statusFrame.x() << "," << statusFrame.y() << " " << statusFrame.width() << "x"
              << statusFrame.height() << ", client " << clientFrame.x() << "," << clientFrame.y() << " "
              << clientFrame.width() << "x" << clientFrame.height();
  }
}
