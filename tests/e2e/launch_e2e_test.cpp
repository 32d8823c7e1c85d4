// Launches while a copy runs for the same folder, as separate processes: what a later launch hands
// over, what it refuses, what runs on its own, and that two launches at once make one copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/e2e/HostLink.h"

using namespace std::chrono_literals;
using vztest::LineProcess;

namespace {

// A copy of the program, headless, its state in `state` and its home in `home`.
std::unique_ptr<LineProcess> launch(const vztest::TempDir& home, const std::string& state, std::vector<std::string> args,
                                    const std::string& folder = "") {
  args.insert(args.begin(), {VZ_VUZORUD, "--state", state});
  if (!folder.empty()) {  // started in that working folder
    std::string line = "cd '" + folder + "' && exec";
    for (const auto& a : args) line += " '" + a + "'";
    args = {"sh", "-c", line};
  }
  return std::make_unique<LineProcess>(args, vztest::appEnvironment("", home.path()));
}

const std::vector<std::string> kHost{"--tcp-listen", "127.0.0.1:0", "--source", "test-pattern"};

struct RunningCopy {
  vztest::TempDir home;
  std::string state = (home / "state").string();
  std::unique_ptr<LineProcess> copy;
  explicit RunningCopy(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), kHost.begin(), kHost.end());
    copy = launch(home, state, extra);
  }
  bool ready() { return bool(copy->waitForText("link: listening at ", 20s)); }
};

}  // namespace

// A later launch hands over the link (from a file it reads itself, relative to its own working
// folder) and the status window; what the running copy cannot act on, and a file that is no
// short regular file, end the launch with a reason and a non-zero status, nothing sent.
TEST(Launch, ALaterLaunchHandsOverWhatTheCopyCanTakeAndRefusesTheRest) {
  RunningCopy t;
  ASSERT_TRUE(t.ready()) << t.copy->text();
  const auto folder = t.home / "elsewhere";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "link.txt") << "vuzorud://dev?host=127.0.0.1&port=1\n";
  auto later = launch(t.home, t.state, {"--link-file", "link.txt", "--show-window"}, folder.string());
  EXPECT_EQ(later->wait(20s), 0) << later->text();
  EXPECT_TRUE(later->waitForText("launch: the copy already running took this launch", 0s)) << later->text();
  EXPECT_TRUE(t.copy->waitForText("launch: a later launch came here, with a link", 10s)) << t.copy->text();

  const auto fifo = (t.home / "link.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::vector<std::string> args;
    std::string says;
  } refused[] = {
      {{"--link", "vuzorud://pair?room=r&secret=s", "--source", "display", "--fullscreen"},
       "cannot take --source, --fullscreen from a later launch"},
      {{"--remove-device", "all"}, "cannot take --remove-device from a later launch"},
      {{"--link-file", fifo}, "launch: the link file " + fifo + " is not a regular file"},
  };
  for (const auto& c : refused) {
    auto p = launch(t.home, t.state, c.args);
    EXPECT_EQ(p->wait(20s), 2) << p->text();
    EXPECT_TRUE(p->waitForText(c.says, 0s)) << p->text();
  }
  // None of them reached the copy, which runs on.
  EXPECT_EQ(t.copy->count([](const std::string& l) { return l.find("launch: a later launch came here") != l.npos; }), 1u)
      << t.copy->text();
  EXPECT_FALSE(t.copy->wait(0ms));
}

// A listing or a self-test runs in a process of its own beside the running copy, and reports.
TEST(Launch, AOneShotModeRunsOnItsOwnWhileACopyRuns) {
  RunningCopy t;
  ASSERT_TRUE(t.ready()) << t.copy->text();
  auto listing = launch(t.home, t.state, {"--list-displays", "--test-displays", "2"});
  EXPECT_EQ(listing->wait(30s), 0) << listing->text();
  EXPECT_TRUE(listing->waitForText("display ", 0s)) << listing->text();
  EXPECT_FALSE(listing->waitForText("took this launch", 0s)) << listing->text();
  EXPECT_FALSE(t.copy->waitForText("a later launch came here", 0s)) << t.copy->text();
}

// Two launches at the same moment: one runs the host, the other hands over to it and ends.
TEST(Launch, TwoLaunchesAtOnceMakeOneCopy) {
  vztest::TempDir home;
  const auto state = (home / "state").string();
  auto a = launch(home, state, {});
  auto b = launch(home, state, {});
  vztest::waitUntil([&] { return a->wait(0ms) || b->wait(0ms); }, 30s);
  const bool aEnded = a->wait(0ms).has_value();
  auto& gone = aEnded ? a : b;
  auto& stays = aEnded ? b : a;
  ASSERT_TRUE(gone->wait(0ms)) << a->text() << b->text();
  EXPECT_EQ(gone->wait(0ms), 0) << gone->text();
  EXPECT_TRUE(gone->waitForText("launch: the copy already running took this launch", 0s)) << gone->text();
  EXPECT_FALSE(gone->waitForText("Kuv Host starting", 0s)) << gone->text();
  EXPECT_TRUE(stays->waitForText("launch: a later launch came here", 20s)) << stays->text();
  EXPECT_FALSE(stays->wait(0ms)) << stays->text();
}

// The pairing link's secret given on the command line is not left where every local user can
// read it; the other arguments are.
TEST(Launch, ThePairingSecretLeavesTheProcesssVisibleArguments) {
  RunningCopy t({"--link", "vuzorud://pair?room=r&secret=SECRET1234567"});
  ASSERT_TRUE(t.ready()) << t.copy->text();
  std::ifstream in("/proc/" + std::to_string(t.copy->pid()) + "/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(cmdline.find("SECRET1234567"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find(std::string("--state\0", 8) + t.state), std::string::npos) << cmdline;
}
