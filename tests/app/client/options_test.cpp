// The client's command line and log line.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "app/client/ClientRole.h"
#include "app/client/common/PlimLog.h"
#include "app/client/common/PlimOptions.h"
#include "app/client/ui/WaylandWindows.h"

using vzclient::PlimOptions;
using zuzoze::KeyMapping;

namespace {
PlimOptions parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vuzorud");
  return PlimOptions(args);
}
}  // namespace

TEST(PlimOptions, DefaultsAndValueRules) {
  EXPECT_EQ(PlimOptions(std::vector<std::string>{}), PlimOptions());
  EXPECT_EQ(parse({}), PlimOptions());

  // A value option in last place clears its field and ends the parse.
  EXPECT_FALSE(parse({"--host", "studio", "--host"}).host);
  // The value is taken whatever it looks like.
  auto o = parse({"--host", "--connect"});
  EXPECT_EQ(o.host, "--connect");
  EXPECT_FALSE(o.connectLast);
  // Arguments the system adds, and unknown ones, are skipped one by one.
  o = parse({"-NSDocumentRevisionsDebugMode", "YES", "--connect", "--hdr=1", "--no-clipboard"});
  EXPECT_TRUE(o.connectLast);
  EXPECT_FALSE(o.hdr);
  EXPECT_TRUE(o.noClipboard);

  EXPECT_FALSE(parse({"--keys", "Literal"}).keyMapping);
  EXPECT_EQ(parse({"--keys", "literal"}).keyMapping, KeyMapping::literal);
  EXPECT_FALSE(parse({"--frame-rate", "60.5"}).frameRate);
  EXPECT_EQ(parse({"--frame-rate", "-30"}).frameRate, -30);
  EXPECT_EQ(parse({"--bitrate", "12.5"}).bitrate, 12.5);
  for (auto bad : {"inf", "nan", "0x10", "1e", " 5", "5 ", "", "."}) EXPECT_FALSE(parse({"--scale", bad}).scale) << bad;
  EXPECT_EQ(parse({"--scale", "+.5e1"}).scale, 5.0);
}

TEST(PlimOptions, ListsPressesAndSwipes) {
  auto o = parse({"--press", "0xE3+0x04"});
  EXPECT_EQ(o.press, (std::vector<int>{227, 4}));
  EXPECT_TRUE(o.presses.empty());  // no --press-after before it

  o = parse({"--press-after", "2", "--press", "0x04", "--press-after", "3", "--press", "0x05"});
  EXPECT_EQ(o.presses, (std::vector<PlimOptions::Press>{{2, {4}}, {3, {5}}}));
  EXPECT_EQ(o.press, (std::vector<int>{5}));
  o = parse({"--press-after", "1", "--press", "zz+"});
  EXPECT_TRUE(o.press.empty());
  EXPECT_TRUE(o.presses.empty());

  o = parse({"--quality-after", "5,x,8,1", "--quality-after", "5,8", "--drag-stow", "1,50,-20,0.5",
             "--drag-stow", "1,2,3", "--close-after", "4", "--close-after", "x"});
  EXPECT_EQ(o.qualityAfter, (std::vector<std::vector<double>>{{5, 8, 1}}));
  EXPECT_EQ(o.dragStow, (std::vector<std::vector<double>>{{1, 50, -20, 0.5}}));
  EXPECT_EQ(o.closeAfter, (std::vector<double>{4}));

  o = parse({"--swipe", "3,400,0"});
  ASSERT_TRUE(o.swipe);
  EXPECT_EQ(o.swipe->fingers, 3);
  EXPECT_EQ(o.swipe->steps, (std::vector<std::pair<double, double>>(4, {100, 0})));
  o = parse({"--swipe", "2.9,0,-200"});
  EXPECT_EQ(o.swipe->fingers, 2);
  EXPECT_EQ(o.swipe->steps.front(), (std::pair<double, double>{0, -50}));
  EXPECT_FALSE(parse({"--swipe", "1e300,1,1"}).swipe);
}

TEST(PlimOptions, LinkFile) {
  auto path = testing::TempDir() + "/link.txt";
  FILE* f = fopen(path.c_str(), "w");
  fputs("vuzorud://pair?host=ab\n", f);
  fclose(f);
  EXPECT_EQ(parse({"--link-file", path}).link, "vuzorud://pair?host=ab\n");
  EXPECT_FALSE(parse({"--link", "x", "--link-file", path + ".missing"}).link);

  // What is no short regular file gives no link and a reason, and never blocks (a FIFO without
  // a writer would hold the launch for good).
  const auto dir = testing::TempDir();
  const auto fifo = dir + "/link.fifo", large = dir + "/large.txt";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::FILE* big = std::fopen(large.c_str(), "w");
  for (std::size_t i = 0; i <= vzclient::kMaxLinkFile; ++i) std::fputc('a', big);
  std::fclose(big);
  const std::pair<std::string, std::string> refused[] = {
      {fifo, "is not a regular file"}, {dir, "is not a regular file"},
      {large, "is too large for a pairing link"}, {path + ".missing", "cannot be read: No such file or directory"}};
  for (const auto& [file, why] : refused) {
    const auto read = vzclient::readLinkFile(file);
    EXPECT_FALSE(read.text) << file;
    EXPECT_EQ(read.error, "the link file " + file + " " + why);
    EXPECT_FALSE(parse({"--link-file", file}).link) << file;
  }
  ::unlink(fifo.c_str());
}

TEST(PlimLog, LineFormat) {
  std::string seen;
  vzclient::PlimLog::setObserver([&](const std::string& m) { seen = m; });
  vzclient::PlimLog::line("test: hello");
  vzclient::PlimLog::setObserver(nullptr);
  EXPECT_EQ(seen, "test: hello");
  EXPECT_TRUE(std::regex_match(vzclient::PlimLog::timeText(), std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)")));
}

// Which launches open the client window.
TEST(ClientRole, WantedByTheLaunchesThatAskForTheClient) {
  const struct {
    std::vector<std::string> args;
    bool wanted;
  } cases[] = {
      {{}, true},
      {{"--link", "vuzorud://pair?host=ab"}, true},
      {{"--connect"}, true},
      {{"--link"}, true},  // the desktop entry's "--link %u" from the menu, without a link
      {{"--pair", "--link"}, false},
      {{"--pair"}, false},
      {{"--source", "display"}, false},
      {{"--window-system", "x11"}, true},  // where the windows go asks nothing of the roles
      {{"--window-system", "x11", "--pair"}, false},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), "vuzorud");
    EXPECT_EQ(vzclient::ClientRole::wanted(args), c.wanted) << ::testing::PrintToString(c.args);
  }
}

// Where the windows go: on a Wayland desktop to the compositor itself, with XWayland (then
// offscreen) behind it in case Qt's Wayland platform is missing; forced either way by the
// option, which refuses what cannot work here; a QT_QPA_PLATFORM set stays as it is.
TEST(WindowSystem, TheChoiceFollowsTheDesktopAndTheOption) {
  using Env = std::map<std::string, std::string>;
  const struct {
    Env env;
    std::vector<std::string> args;
    std::string platform, askedBy, error;
  } cases[] = {
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, {}, "wayland;xcb;offscreen", "", ""},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, {}, "wayland;offscreen", "", ""},
      {{{"DISPLAY", ":0"}}, {}, "xcb", "", ""},
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", ""}}, {}, "xcb", "", ""},  // empty counts as unset
      {{}, {}, "offscreen", "", ""},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"QT_QPA_PLATFORM", "offscreen"}}, {}, "", "QT_QPA_PLATFORM", ""},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, {"--window-system", "x11"}, "xcb;offscreen", "--window-system", ""},
      {{{"WAYLAND_DISPLAY", "w"}, {"QT_QPA_PLATFORM", "xcb"}}, {"--window-system", "wayland"}, "wayland;offscreen", "--window-system", ""},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, {"--window-system", "x11"}, "", "",
       "--window-system x11: no X display here (DISPLAY is not set)"},
      {{{"DISPLAY", ":0"}}, {"--window-system", "wayland"}, "", "",
       "--window-system wayland: no Wayland compositor here (WAYLAND_DISPLAY is not set)"},
      {{{"DISPLAY", ":0"}}, {"--window-system", "mir"}, "", "", "--window-system takes wayland or x11, not \"mir\""},
      {{{"DISPLAY", ":0"}}, {"--window-system"}, "", "", "--window-system takes wayland or x11, not \"\""},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), "vuzorud");
    const auto env = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    const auto choice = vzclient::wayland::choosePlatform(args, env);
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    EXPECT_EQ(choice.platform, c.platform);
    EXPECT_EQ(choice.askedBy, c.askedBy);
    EXPECT_EQ(choice.error.value_or(""), c.error);
  }
  const auto desktop = [](const char* name) {
    return std::string(name) == "WAYLAND_DISPLAY" ? "wayland-0" : std::string(name) == "DISPLAY" ? ":0" : "";
  };
  EXPECT_EQ(vzclient::wayland::describe("wayland", desktop, ""), "windows: on Wayland (wayland-0)");
  EXPECT_EQ(vzclient::wayland::describe("xcb", desktop, ""),
            "windows: through XWayland (:0) on a Wayland desktop: Qt's Wayland platform is missing (the qt6-wayland "
            "package)");
  EXPECT_EQ(vzclient::wayland::describe("xcb", desktop, "--window-system"),
            "windows: through XWayland (:0) on a Wayland desktop, as --window-system asks");
}
