// The host's diagnostic modes as the executable runs them on an X server of their own with
// openbox (two desktops): the gesture self-test plain, with the desktop swipes and against a
// real notification daemon on a private session bus; the recording while xdotool scrolls;
// their log lines and exit statuses.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "tests/e2e/HostLink.h"
#include "tests/support/Peers.h"

using namespace std::chrono_literals;
using vztest::LineProcess;

namespace {

// A 1280 x 800 screen with openbox and two desktops; with `room` it may grow to 3200 x 1200
// (Xvfb grows no larger than it started: it starts large and shrinks).
struct Desk {
  explicit Desk(bool room = true) : room(room), x(room ? 3200 : 1280, room ? 1200 : 800, true) {}
  bool room;
  vztest::XServer x;
  vztest::TempDir home;
  bool ready() {
    if (!x.ready()) return false;
    if (room)
      sh("xrandr --newmode 1280x800 85.25 1280 1368 1496 1712 800 803 809 831 +hsync -vsync; "
         "xrandr --addmode screen 1280x800; xrandr --output screen --mode 1280x800 --fb 1280x800");
    sh("wmctrl -n 2; xsetroot -solid '#404040'; xdotool mousemove 640 400");
    return true;
  }
  std::string sh(const std::string& command) { return vztest::run({"sh", "-c", command}, {{"DISPLAY", x.name()}}); }
  // The self-tests' windows show on the display.
  std::vector<std::pair<std::string, std::string>> env(const std::string& bus = "disabled:") {
    auto env = vztest::appEnvironment(x.name(), home.path(), true);
    env.push_back({"DBUS_SESSION_BUS_ADDRESS", bus});
    return env;
  }
};

bool haveTools() {
  return vztest::haveProgram("Xvfb") && vztest::haveProgram("openbox") && vztest::haveProgram("xdotool") &&
         vztest::haveProgram("wmctrl");
}

}  // namespace

TEST(SelfTestE2E, PlainGestureRunZoomsTheProbeWindowAndQuits) {
  if (!haveTools()) GTEST_SKIP() << "Xvfb, openbox, xdotool or wmctrl missing";
  Desk desk;
  ASSERT_TRUE(desk.ready());
  LineProcess host({VZ_VUZORUD, "--self-test-gestures"}, desk.env());
  ASSERT_EQ(host.wait(30s), 0) << host.text();
  // A pinch arrives on X11 as one Control+wheel notch; a rotation has no X11 form.
  EXPECT_EQ(vztest::areaLines(host, "self-test: "), (std::vector<std::string>{
                                           "self-test: main display 1280x800 points at (0, 0), 1280x800 pixels",
                                           "self-test: trusted for input: true",
                                           "self-test: pointer is over the probe window",
                                           "self-test: posting pinch (+0.10, +0.05)",
                                           "self-test: received magnify 0.100, phase 0",
                                           "self-test: pointer is over the probe window",
                                           "self-test: posting rotation (4, -2 degrees)",
                                           "self-test: done",
                                       }))
      << host.text();
  EXPECT_EQ(host.count([](const std::string& l) {
              return l.find("input: rotation has no X11 counterpart; not posted") != std::string::npos;
            }),
            1u);
}

TEST(SelfTestE2E, DockGestureRunMovesOneDesktopAndBack) {
  if (!haveTools()) GTEST_SKIP() << "Xvfb, openbox, xdotool or wmctrl missing";
  Desk desk;
  ASSERT_TRUE(desk.ready());
  LineProcess host({VZ_VUZORUD, "--self-test-gestures", "dock"}, desk.env());
  ASSERT_EQ(host.wait(40s), 0) << host.text();
  const auto lines = vztest::areaLines(host, "self-test: ");
  ASSERT_EQ(lines.size(), 20u) << host.text();
  const std::regex percent("-?[0-9]+\\.[0-9]");
  const std::vector<std::string> want{
      "self-test: posting swipe up",
      "self-test: after swipe up, screen differs from the start by # % (the overview of all windows open)",
      "self-test: posting swipe down",
      "self-test: after swipe down, by # % (closed again)",
      "self-test: posting swipe down",
      "self-test: after swipe down, by # % (the overview of the application's windows open)",
      "self-test: posting swipe up",
      "self-test: after swipe up, by # % (closed again)",
      "self-test: posting swipe left (next workspace)",
      "self-test: workspace 0 -> 1 (changed)",
      "self-test: posting swipe right (previous workspace)",
      "self-test: workspace now 0",
      "self-test: done",
  };
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(std::regex_replace(lines[7 + i], percent, "#"), want[i]) << lines[7 + i];
  // Openbox has no overview (the injector says so at each of the four swipes): the screen stays as it was.
  EXPECT_EQ(lines[8], "self-test: after swipe up, screen differs from the start by 0.0 % (the overview of all windows open)");
  EXPECT_EQ(host.count([](const std::string& l) {
              return l.find("input: could not open the window overview (Openbox has no overview)") != std::string::npos;
            }),
            4u)
      << host.text();
}

TEST(SelfTestE2E, NotificationRunSeesTheBannerOfARealDaemon) {
  if (!haveTools() || !vztest::haveProgram("dunst") || !vztest::haveProgram("dbus-daemon"))
    GTEST_SKIP() << "dunst or dbus-daemon missing";
  Desk desk;
  ASSERT_TRUE(desk.ready());
  vztest::DBusBus bus;
  ASSERT_TRUE(bus.ready());
  // A banner at the top right that stays 6 s, and is not dismissed by sideways scrolling.
  const auto config = desk.home / "dunstrc";
  std::ofstream(config) << "[global]\n origin = top-right\n offset = 10x50\n width = 300\n frame_width = 2\n"
                           " frame_color = \"#aaaaaa\"\n font = DejaVu Sans 10\n"
                           "[urgency_normal]\n background = \"#285577\"\n foreground = \"#ffffff\"\n timeout = 6\n";
  vztest::Process daemon({"dunst", "-config", config.string()},
                         {{"DISPLAY", desk.x.name()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                          {"HOME", desk.home.path().string()}});
  ASSERT_TRUE(vztest::waitUntil([&] {
    int status = -1;
    vztest::run({"gdbus", "call", "--address", bus.address(), "-d", "org.freedesktop.Notifications", "-o",
                 "/org/freedesktop/Notifications", "-m", "org.freedesktop.Notifications.GetServerInformation"},
                {}, &status);
    return status == 0;
  }));

  LineProcess host({VZ_VUZORUD, "--self-test-gestures", "notification"}, desk.env(bus.address()));
  ASSERT_EQ(host.wait(50s), 0) << host.text();
  auto lines = vztest::areaLines(host, "self-test: ");
  ASSERT_EQ(lines.size(), 9u) << host.text();
  EXPECT_EQ(lines[0], "self-test: main display 1280x800 points at (0, 0), 1280x800 pixels");
  EXPECT_EQ(lines[1], "self-test: this desktop shows banners at the top right of the main display; looking there");
  lines.erase(lines.begin(), lines.begin() + 2);
  auto value = [](const std::string& line) {
    std::smatch m;
    return std::regex_search(line, m, std::regex("by (-?[0-9]+\\.[0-9]) %")) ? std::stod(m[1]) : -100.0;
  };
  EXPECT_EQ(lines[0].rfind("self-test: banner shown, its place differs by ", 0), 0u) << lines[0];
  EXPECT_GE(value(lines[0]), 1.0) << lines[0];
  EXPECT_EQ(lines[1].rfind("self-test: control, 1.5 s later with no swipe: ", 0), 0u) << lines[1];
  // The banner's 6 s are up a few seconds after the control.
  EXPECT_TRUE(
      std::regex_match(lines[2], std::regex("self-test: the first banner went by itself [2-6] s after the control")))
      << lines[2];
  EXPECT_EQ(lines[3].rfind("self-test: second banner shown, its place differs by ", 0), 0u) << lines[3];
  EXPECT_GE(value(lines[3]), 1.0) << lines[3];
  EXPECT_EQ(lines[4], "self-test: posting two-finger swipe right on the banner");
  // This daemon takes no swipes: the banner stays until its time is up.
  EXPECT_TRUE(std::regex_match(lines[5], std::regex("self-test: 1\\.2 s after the swipe its place differs by "
                                                    "[0-9]+\\.[0-9] % \\(banner still there\\)")))
      << lines[5];
  EXPECT_EQ(lines[6], "self-test: done");
}

TEST(SelfTestE2E, RecordingLogsTheWheelWhileXdotoolScrolls) {
  if (!haveTools()) GTEST_SKIP() << "Xvfb, openbox, xdotool or wmctrl missing";
  Desk desk;
  ASSERT_TRUE(desk.ready());
  LineProcess host({VZ_VUZORUD, "--record-gestures", "2.5"}, desk.env());
  ASSERT_TRUE(host.waitForText("record: listening for 2 s", 20s)) << host.text();
  desk.sh("xdotool click 4 click 5");
  ASSERT_EQ(host.wait(20s), 0) << host.text();
  const auto lines = vztest::areaLines(host, "record: ");
  ASSERT_EQ(lines.size(), 6u) << host.text();
  const char* want[] = {"record: type 15 flags 0 \\| 0=4 1=[0-9]+ 2=[0-9]+( .*)?",
                        "record: type 16 flags 0 \\| 0=4 1=[0-9]+ 2=[0-9]+( .*)?",
                        "record: type 15 flags 0 \\| 0=5 1=[0-9]+ 2=[0-9]+( .*)?",
                        "record: type 16 flags 0 \\| 0=5 1=[0-9]+ 2=[0-9]+( .*)?"};
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::regex_match(lines[1 + i], std::regex(want[i]))) << lines[1 + i];
  EXPECT_EQ(lines[5], "record: done");
}

TEST(SelfTestE2E, RecordingTimesAndFailuresAndItsPrecedence) {
  if (!haveTools()) GTEST_SKIP() << "Xvfb, openbox, xdotool or wmctrl missing";
  Desk desk;
  ASSERT_TRUE(desk.ready());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> lines;
  } cases[] = {
      {{"--record-gestures", "0"}, {}, {"record: listening for 0 s", "record: done"}},
      {{"--record-gestures", "-3.7"}, {}, {"record: listening for -3 s", "record: done"}},
      {{"--record-gestures", "inf"}, {}, {"record: a recording time of inf s cannot be kept"}},
      // No X server to listen to: past the numbers the tests' own servers take (200 to 3199),
      // which a test running beside this one may hold.
      {{"--record-gestures", "5"},
       {{"DISPLAY", ":4999"}, {"QT_QPA_PLATFORM", "offscreen"}},
       {"record: event tap not allowed"}},
      // The recording goes before the self-tests.
      {{"--self-test-pen", "--self-test-gestures", "--record-gestures", "0"},
       {},
       {"record: listening for 0 s", "record: done"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{VZ_VUZORUD};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto env = desk.env();
    env.insert(env.end(), c.env.begin(), c.env.end());
    LineProcess host(argv, env);
    EXPECT_EQ(host.wait(20s), 0) << host.text();
    EXPECT_EQ(vztest::areaLines(host, "record: "), c.lines) << c.args.back();
    EXPECT_EQ(host.count([](const std::string& l) { return l.find("self-test") != l.npos; }), 0u) << host.text();
  }
}

TEST(SelfTestE2E, PenRunWithoutUinputChecksThePlainPointerAndFails) {
  if (!haveTools()) GTEST_SKIP() << "Xvfb, openbox, xdotool or wmctrl missing";
  if (access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "this machine has uinput: the pen steps would run";
  Desk desk;
  ASSERT_TRUE(desk.ready());
  LineProcess host({VZ_VUZORUD, "--self-test-pen"}, desk.env());
  ASSERT_EQ(host.wait(30s), 1) << host.text();  // the pen itself went unchecked: no pass
  const auto lines = vztest::areaLines(host, "self-test pen: ");
  ASSERT_EQ(lines.size(), 29u) << host.text();
  EXPECT_EQ(lines[0], "self-test pen: trusted for input: true");
  EXPECT_EQ(lines[6], "self-test pen: ok   the events as built, read by AppKit");
  EXPECT_TRUE(std::regex_match(lines[7], std::regex("self-test pen: display [0-9]+ \"[^\"]+\", 1280x800 points at "
                                                    "\\(0, 0\\), 1280x800 pixels, scale 1\\.0")))
      << lines[7];
  for (int i = 8; i < 24; ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex("self-test pen: skip .+: no pen tablet \\(/dev/uinput: .+\\)")))
        << lines[i];
  // P0 and P3 of a 1280 x 800 display, on their whole pixels.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 24, lines.end()),
            (std::vector<std::string>{
                "self-test pen: ok   a plain pointer put at the same place (a)",
                "self-test pen:        moved at (489.00, 319.00) pressure 0.0000 clicks 0 (no tablet data)",
                "self-test pen: ok   a plain pointer put at the same place (b)",
                "self-test pen:        moved at (700.00, 440.00) pressure 0.0000 clicks 0 (no tablet data)",
                "self-test pen: 6 of 6 checks held on 1 display(s) (16 pen steps skipped: no pen tablet): FAIL",
            }));
  // The pointer is back where it was.
  EXPECT_NE(desk.sh("xdotool getmouselocation").find("x:640 y:400 "), std::string::npos);
}

TEST(SelfTestE2E, PenRunOnAVirtualDisplayAndWithoutRoomForOne) {
  if (!haveTools() || !vztest::haveProgram("xrandr")) GTEST_SKIP() << "Xvfb, openbox, xdotool, wmctrl or xrandr missing";
  if (access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "this machine has uinput: the pen steps would run";
  {
    Desk desk;
    ASSERT_TRUE(desk.ready());
    LineProcess host({VZ_VUZORUD, "--self-test-pen", "virtual"}, desk.env());
    const auto status = host.wait(40s);
    const auto lines = vztest::areaLines(host, "self-test pen: ");
    ASSERT_FALSE(lines.empty()) << host.text();
    EXPECT_EQ(host.count([](const std::string& l) {
                return l.find("\"Kuv Plim\", 1600x1000 points at (1280, 0), 1600x1000 pixels, scale 1.0") != l.npos;
              }),
              1u)
        << host.text();
    EXPECT_EQ(host.count([](const std::string& l) { return l.find("virtual display: removed") != l.npos; }), 1u);
    // Two displays of five checks each and the read-back. Xvfb keeps the pointer on its own
    // display (the virtual one has no CRTC of its own), which the plain-pointer steps find out.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines.back(), m,
                                 std::regex("self-test pen: ([0-9]+) of 11 checks held on 2 display\\(s\\) \\(32 pen "
                                            "steps skipped: no pen tablet\\): (PASS|FAIL)")))
        << lines.back();
    EXPECT_GE(std::stoi(m[1]), 6) << host.text();
    EXPECT_EQ(status, m[2] == "PASS" ? 0 : 1);
  }
  {
    // No room: no display made and one screen, two failures that are no checks.
    Desk desk(false);
    ASSERT_TRUE(desk.ready());
    LineProcess host({VZ_VUZORUD, "--self-test-pen", "virtual"}, desk.env());
    EXPECT_EQ(host.wait(40s), 1) << host.text();
    const auto lines = vztest::areaLines(host, "self-test pen: ");
    ASSERT_FALSE(lines.empty()) << host.text();
    EXPECT_EQ(lines.back(), "self-test pen: 6 of 6 checks held on 1 display(s) (16 pen steps skipped: no pen tablet): FAIL");
    EXPECT_EQ(host.count([](const std::string& l) {
                return l.find("self-test pen: FAIL: no display could be made") != l.npos ||
                       l.find("self-test pen: FAIL: the display made is not on the plim") != l.npos;
              }),
              2u)
        << host.text();
  }
}
