// The programs' command line: usage and version, printed with nothing else started, and the host's start
// as its log, its log file and its state folder show it on each window system.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "tests/support/Peers.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

struct Output {
  std::optional<int> status;
  std::string text;
};

// Runs a program to its end in an empty home of its own, without a display unless `windows`
// names one.
Output run(const std::vector<std::string>& argv, const vztest::TempDir& home,
           const std::map<std::string, std::string>& windows = {}) {
  const auto out = home / "out.txt";
  std::filesystem::remove(out);  // the process appends
  const auto h = (home / "home").string();
  std::filesystem::create_directories(h);
  std::map<std::string, std::string> env{
      {"HOME", h}, {"XDG_CONFIG_HOME", h + "/.config"}, {"XDG_DATA_HOME", h + "/.local/share"},
      {"XDG_STATE_HOME", h + "/.local/state"}, {"XDG_CACHE_HOME", h + "/.cache"}, {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
  for (const auto& [name, value] : windows) env[name] = value;
  vztest::Process p(argv, env, out.string());
  Output o;
  o.status = p.wait(std::chrono::seconds(30));
  std::ifstream in(out);
  std::stringstream s;
  s << in.rdbuf();
  o.text = s.str();
  return o;
}

bool emptyFolder(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (!e.is_directory()) return false;
  return true;
}

}  // namespace

TEST(CommandLine, HelpListsBothRolesAndStartsNothing) {
  for (const char* flag : {"--help", "-h"}) {
    vztest::TempDir home;
    // Also after other options: a host option before it starts no host.
    const auto o = run({VZ_VUZORUD, "--source", "display", flag, "--pair"}, home);
    ASSERT_EQ(o.status, 0) << o.text;
    for (const char* option : {"--service", "--self-test-pen", "--link", "--snapshot-stow", "--state"})
      EXPECT_NE(o.text.find(std::string("  ") + option + " "), std::string::npos) << option << "\n" << o.text;
    // The development-only options are listed under their own heading.
    const auto dev = o.text.find("Development builds only");
    ASSERT_NE(dev, std::string::npos) << o.text;
    for (const char* option : {"--tcp-listen", "--auto-approve-pairing", "--answer-pairing", "--answer-after",
                               "--snapshot-pairing"})
      EXPECT_GT(o.text.find(option), dev) << option;
    EXPECT_TRUE(emptyFolder(home / "home")) << "the help wrote into the home folder";
  }
}

TEST(CommandLine, VersionOfBothPrograms) {
  vztest::TempDir home;
  auto o = run({VZ_VUZORUD, "--version"}, home);
  ASSERT_EQ(o.status, 0) << o.text;
  EXPECT_TRUE(std::regex_match(o.text, std::regex("Kuv Plim [0-9]+\\.[0-9]+\\.[0-9]+ \\(build [0-9?]+\\)\n"))) << o.text;
  EXPECT_TRUE(emptyFolder(home / "home"));
#ifdef VZ_SERVICE_BIN
  o = run({VZ_SERVICE_BIN, "--version"}, home);
  ASSERT_EQ(o.status, 0) << o.text;
  EXPECT_TRUE(std::regex_match(o.text, std::regex("vuzorud-service [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << o.text;
#endif
}

// A window system that cannot be had here is a clear error before anything starts.
TEST(CommandLine, AWindowSystemThatCannotBeHadIsRefused) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--window-system", "mir"}, "--window-system takes wayland or x11, not \"mir\""},
      {{"--window-system", "wayland"}, "--window-system wayland: no Wayland compositor here (WAYLAND_DISPLAY is not set)"},
      {{"--window-system", "x11"}, "--window-system x11: no X display here (DISPLAY is not set)"},
  };
  for (const auto& c : cases) {
    vztest::TempDir home;
    auto argv = c.args;
    argv.insert(argv.begin(), VZ_VUZORUD);
    const auto o = run(argv, home);
    EXPECT_EQ(o.status, 2) << o.text;
    EXPECT_EQ(o.text, c.error + "\n");
    EXPECT_TRUE(emptyFolder(home / "home")) << o.text;
  }
}

// A --link-file that cannot be read ends the first launch too, before anything starts, as it ends a
// later one: with the reason and status 2.
TEST(CommandLine, AnUnreadableLinkFileIsRefusedOnAFirstLaunch) {
  vztest::TempDir home;
  const auto missing = (home / "nowhere" / "link.txt").string();
  const auto folder = (home / "folder").string();
  std::filesystem::create_directories(folder);
  const struct {
    std::string path, error;
  } cases[] = {
      {missing, "launch: the link file " + missing + " cannot be read: No such file or directory"},
      {folder, "launch: the link file " + folder + " is not a regular file"},
  };
  for (const auto& c : cases) {
    const auto o = run({VZ_VUZORUD, "--state", (home / "state").string(), "--link-file", c.path}, home);
    EXPECT_EQ(o.status, 2) << o.text;
    EXPECT_EQ(o.text, c.error + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(home / "state")) << "the refused launch made its state folder";
}

// --exit-after S quits S seconds after the start line by the log's own time stamps: never
// earlier (a timer of two seconds or more may otherwise be coarse, and early), and soon after.
TEST(CommandLine, ExitAfterCountsFromTheStartLine) {
  // Milliseconds since midnight of a log line's time stamp.
  auto stamp = [](const std::string& line) {
    int h = 0, m = 0, s = 0, ms = 0;
    return std::sscanf(line.c_str(), "%2d:%2d:%2d.%3d ", &h, &m, &s, &ms) == 4 ? ((h * 60 + m) * 60 + s) * 1000 + ms
                                                                                : -1;
  };
  const std::string seconds[] = {"2", "2.5"};
  std::vector<vztest::TempDir> homes(std::size(seconds));
  std::vector<std::future<Output>> runs;
  for (std::size_t i = 0; i < std::size(seconds); ++i)
    runs.push_back(std::async(std::launch::async, [&, i] {
      return run({VZ_VUZORUD, "--state", (homes[i] / "state").string(), "--source", "test-pattern", "--service",
                  "http://127.0.0.1:9", "--exit-after", seconds[i]},
                 homes[i]);
    }));
  for (std::size_t i = 0; i < std::size(seconds); ++i) {
    const auto o = runs[i].get();
    SCOPED_TRACE("--exit-after " + seconds[i]);
    ASSERT_EQ(o.status, 0) << o.text;
    int started = -1, reached = -1;
    std::istringstream out(o.text);
    for (std::string line; std::getline(out, line);) {
      if (line.find(" Kuv Host starting: ") == 12) started = stamp(line);
      if (line.find(" exit-after ") == 12 && line.find("s reached; quitting") != std::string::npos)
        reached = stamp(line);
    }
    ASSERT_TRUE(started >= 0 && reached >= 0) << o.text;
    const int gap = (reached - started + 86'400'000) % 86'400'000;  // across midnight too
    const int wanted = int(std::stod(seconds[i]) * 1000);
    EXPECT_GE(gap, wanted) << o.text;
    EXPECT_LE(gap, wanted + 500) << o.text;
  }
}

namespace {

// The host log's lines (those that begin with the time of day) without their time: standard
// output also holds what the networking library prints.
std::vector<std::string> logLines(const std::string& text) {
  static const std::regex logLine("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} .*");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, logLine)) out.push_back(line.substr(13));
  return out;
}

std::size_t linesWith(const std::vector<std::string>& lines, const std::string& text) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An empty owner-only folder, as a user makes one for --state.
std::string emptyStateFolder(const vztest::TempDir& home, const std::string& name) {
  const auto dir = home / name;
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  return dir.string();
}

}  // namespace

// The host's command line on each window system: headless, and on an X display through xcb,
// where the shell's tray menu and its host shortcuts are made as well.
class HostCommandLine : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() != "xcb") return;
    x_ = std::make_unique<vztest::XServer>();
    if (!x_->ready()) GTEST_SKIP() << "Xvfb is not installed";
    windows_ = {{"DISPLAY", x_->name()}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_SESSION_TYPE", "x11"}};
  }
  Output host(std::vector<std::string> args) {
    args.insert(args.begin(), VZ_VUZORUD);
    return run(args, home_, windows_);
  }

  vztest::TempDir home_;
  std::unique_ptr<vztest::XServer> x_;
  std::map<std::string, std::string> windows_;
};

INSTANTIATE_TEST_SUITE_P(WindowSystems, HostCommandLine, testing::Values("offscreen", "xcb"),
                         [](const auto& info) { return info.param; });

// The host's log starts with its start line, the log file holds every line that standard output
// shows, in the same order, and a first start says it made its identity, and once where it is kept.
TEST_P(HostCommandLine, TheLogFileHoldsWhatStandardOutputShowsStartLineFirst) {
  const auto file = home_ / "host.log";
  const auto state = home_ / "state";
  const auto o = host({"--state", state.string(), "--source", "test-pattern", "--service", "http://127.0.0.1:9",
                       "--log-file", file.string(), "--exit-after", "1"});
  ASSERT_EQ(o.status, 0) << o.text;
  const auto shown = logLines(o.text);
  ASSERT_GE(shown.size(), 3u) << o.text;
  EXPECT_EQ(shown[0].substr(0, 19), "Kuv Host starting: ") << o.text;
  EXPECT_EQ(shown[1].substr(0, 13), "permissions: ") << o.text;
  EXPECT_EQ(logLines(fileText(file)), shown) << o.text;
  EXPECT_EQ(linesWith(shown, "state: a new identity in " + state.string()), 1u) << o.text;
  EXPECT_EQ(linesWith(shown, "identity: kept"), 1u) << o.text;
}

// A state folder's identity file that is no identity ends the start with the reason, and stays
// as it was: nothing else, the tray's list of saved hosts included, makes one in its place.
TEST_P(HostCommandLine, ADamagedIdentityIsRefusedAndLeftAsItIs) {
  const std::string damaged[] = {std::string(31, '\x5a'), std::string(64, 'a')};
  for (std::size_t i = 0; i < std::size(damaged); ++i) {
    SCOPED_TRACE(damaged[i].size());
    const auto state = std::filesystem::path(emptyStateFolder(home_, "state" + std::to_string(i)));
    const auto identity = state / "identity.bin";
    std::ofstream(identity, std::ios::binary) << damaged[i];
    std::filesystem::permissions(identity, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto o = host({"--state", state.string(), "--source", "test-pattern", "--service", "http://127.0.0.1:9",
                         "--exit-after", "5"});
    EXPECT_EQ(o.status, 2) << o.text;
    EXPECT_NE(o.text.find(identity.string() + " is not an identity: remove it or use another --state folder\n"),
              std::string::npos)
        << o.text;
    EXPECT_EQ(fileText(identity), damaged[i]);
    const auto shown = logLines(o.text);
    ASSERT_FALSE(shown.empty()) << o.text;
    EXPECT_EQ(shown[0].substr(0, 19), "Kuv Host starting: ") << o.text;
    EXPECT_EQ(linesWith(shown, "identity"), 0u) << o.text;
  }
}

// A one-shot mode lists and quits: its log starts with the start line, its log file holds it all,
// it says nothing of an identity, and the state folder is as it was, an empty one empty and a
// missing one missing.
TEST_P(HostCommandLine, OneShotModesLeaveTheStateFolderAsTheyFoundIt) {
  const std::vector<std::string> modes[] = {
      {"--list-displays"},
      {"--list-displays", "--test-displays", "2"},
      {"--list-windows", "--test-displays", "2"},
      {"--raise-window", "1", "--test-displays", "2"},
      {"--sound-devices"},
  };
  for (std::size_t i = 0; i < std::size(modes); ++i) {
    auto args = modes[i];
    SCOPED_TRACE(args[0]);
    const auto empty = emptyStateFolder(home_, "empty" + std::to_string(i));
    const auto missing = home_ / ("missing" + std::to_string(i));
    for (const auto& state : {empty, missing.string()}) {
      auto withState = args;
      withState.insert(withState.end(), {"--state", state, "--log-file", (home_ / "host.log").string()});
      const auto o = host(withState);
      EXPECT_EQ(o.status, 0) << o.text;
      const auto shown = logLines(o.text);
      ASSERT_FALSE(shown.empty()) << o.text;
      EXPECT_EQ(logLines(fileText(home_ / "host.log")), shown) << o.text;
      EXPECT_EQ(shown[0].substr(0, 19), "Kuv Host starting: ") << o.text;
      EXPECT_EQ(linesWith(shown, "identity"), 0u) << o.text;
    }
    EXPECT_TRUE(emptyFolder(empty)) << "the one-shot mode wrote into its state folder";
    EXPECT_FALSE(std::filesystem::exists(missing)) << "the one-shot mode made its state folder";
  }
}

// A --log-file that is no regular file of this user's (a FIFO, a link, another user's file) is
// refused by name, never waited on, written or emptied, and the log still goes to standard output.
TEST(CommandLine, ALogFileThatIsNoFileOfThisUsersIsRefusedByName) {
  vztest::TempDir home;
  const auto fifo = home / "host.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto target = home / "target.log";
  std::ofstream(target) << "kept\n";
  const auto link = home / "link.log";
  std::filesystem::create_symlink(target, link);
  struct Case {
    std::filesystem::path path;
    std::string why;
  };
  std::vector<Case> cases{{fifo, "is not a regular file"}, {link, "is a symbolic link"}};
  if (::geteuid() == 0) {
    // A file that another user can read, in a folder where that user could have put it.
    const auto theirs = home / "theirs.log";
    std::ofstream(theirs) << "kept\n";
    const auto* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
    cases.push_back({theirs, "is another user's file"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto o = run({VZ_VUZORUD, "--state", (home / "state").string(), "--source", "test-pattern", "--service",
                        "http://127.0.0.1:9", "--log-file", c.path.string(), "--exit-after", "1"},
                       home);
    ASSERT_EQ(o.status, 0) << o.text;
    const auto shown = logLines(o.text);
    ASSERT_GE(shown.size(), 2u) << o.text;
    EXPECT_EQ(shown[0].substr(0, 19), "Kuv Host starting: ") << o.text;
    EXPECT_EQ(linesWith(shown, "log: " + c.path.string() + " " + c.why + ": the log goes to standard output only"),
              1u)
        << o.text;
    if (c.path != fifo) {
      EXPECT_EQ(fileText(c.path), "kept\n");
    }
  }
}

#ifdef VZ_MAN_PAGES
// Each program's manual page, as man shows it, says what its --help says, word for word: its
// synopsis is the usage line, and its description and options are the rest of the text.
TEST(CommandLine, TheManualPagesSayWhatHelpSays) {
  if (!vztest::haveProgram("man")) GTEST_SKIP() << "man missing";
  const auto words = [](const std::string& text) {
    std::istringstream in(text);
    std::string out;
    for (std::string w; in >> w;) out += (out.empty() ? "" : " ") + w;
    return out;
  };
  std::vector<std::string> programs{VZ_VUZORUD};
#ifdef VZ_SERVICE_BIN
  programs.push_back(VZ_SERVICE_BIN);
#endif
  for (const auto& program : programs) {
    const auto name = std::filesystem::path(program).filename().string();
    SCOPED_TRACE(name);
    vztest::TempDir home;
    const auto help = run({program, "--help"}, home).text;
    const auto page = vztest::run({"man", "-l", std::string(VZ_MAN_PAGES) + "/" + name + ".1.gz"},
                                  {{"MANWIDTH", "200"}, {"LC_ALL", "C.UTF-8"}});
    ASSERT_FALSE(page.empty()) << "no manual page for " << name;
    // Man's own lines: the header and footer, and the section headings at the left margin.
    std::map<std::string, std::string> sections;
    std::string section;
    std::istringstream lines(page);
    std::string line;
    std::getline(lines, line);
    for (std::string next; std::getline(lines, next); line = next) {
      if (!line.empty() && line[0] != ' ') section = line;
      else sections[section] += line + "\n";
    }
    const auto usage = help.substr(0, help.find('\n'));
    EXPECT_EQ("usage: " + words(sections["SYNOPSIS"]), usage);
    EXPECT_EQ(words(sections["DESCRIPTION"] + sections["OPTIONS"]), words(help.substr(usage.size())));
  }
}
#endif
