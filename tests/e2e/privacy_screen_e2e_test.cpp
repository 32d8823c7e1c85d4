// The privacy screen end to end, on an Xorg whose monitor keeps gamma ramps: a client that asks
// for it gets it, the monitor is black while the client's picture is the live desktop, the lock
// is tried before the monitor comes back (at the session's end and on SIGTERM), and a host killed
// while covered leaves no black monitor, even one whose watchdog was killed first.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/protocol/ControlMessage.h"
#include "tests/e2e/HostLink.h"
#include "tests/e2e/LineProcess.h"
#include "tests/support/DummyXorg.h"
#include "tests/support/Xlib.h"
#include "tests/support/XClient.h"

using namespace std::chrono_literals;
using namespace zuzoze;

namespace {

class PrivacyScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x.ready()) GTEST_SKIP() << "Xorg with the dummy driver is missing";
    vztest::run({"xsetroot", "-solid", "#ff0000"}, {{"DISPLAY", x.name()}});
    ASSERT_TRUE(app.ok());
    const auto crtcs = vztest::activeCrtcs(app.display());
    ASSERT_EQ(crtcs.size(), 1u);
    crtc = crtcs[0];
    first = ramps();
  }

  std::vector<unsigned short> ramps() { return vztest::gammaRamps(app.display(), crtc); }
  bool black() { return vztest::blackRamps(ramps()); }

  // The host (unless `to` runs already), and a client that asked for the privacy screen; the
  // welcome's features.
  std::vector<std::string> connect() { return connect(host, client); }
  std::vector<std::string> connect(std::unique_ptr<vztest::HostProcess>& to,
                                   std::unique_ptr<vztest::LineProcess>& from) {
    if (!to) to = startHost();
    if (to->link.empty()) return {};
    from = vztest::testClient(to->link, "Desk");
    from->write("send " + vztest::hello("Desk", {"privacyScreen", "displays"}, 1024, 768));
    auto welcome = vztest::waitControl(*from, ControlMessage::Kind::welcome, 15s);
    if (!welcome) return {};
    return welcome->as<HostWelcome>().features.value_or(std::vector<std::string>{});
  }
  std::unique_ptr<vztest::HostProcess> startHost() {
    return std::make_unique<vztest::HostProcess>(
        x.name(), std::vector<std::string>{"--source", "display"},
        std::vector<std::pair<std::string, std::string>>{{"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                                         {"DBUS_SYSTEM_BUS_ADDRESS", "disabled:"},
                                                         {"XDG_STATE_HOME", state.path().string()}});
  }
  std::string hostText() { return host ? (*host)->text() : std::string(); }

  vztest::DummyXorg x;
  vztest::XClient app;
  vztest::TempDir state;
  unsigned long crtc = 0;
  std::vector<unsigned short> first;
  std::unique_ptr<vztest::HostProcess> host;
  std::unique_ptr<vztest::LineProcess> client;
};

TEST_F(PrivacyScreen, TheMonitorIsBlackWhileTheClientSeesTheDesktopUntilTheLockWasTried) {
  const auto features = connect();
  EXPECT_NE(std::find(features.begin(), features.end(), "privacyScreen"), features.end()) << hostText();
  EXPECT_TRUE(vztest::waitUntil([&] { return black(); }, 10s)) << hostText();
  ASSERT_TRUE(client->waitForText("frame ", 10s)) << client->text();
  std::array<double, 3> red{};
  EXPECT_TRUE(vztest::waitUntil([&] {
    red = vztest::probe(*client, 300, 300, 200, 150);
    return red[2] > 200;
  }, 10s)) << "the client sees the red desktop: Y " << red[0] << " Cb " << red[1] << " Cr " << red[2];

  // The client leaves: with no session bus the lock cannot be had, and is tried all the same
  // while the monitor is still black.
  client.reset();
  ASSERT_TRUE((*host)->waitForText("privacy screen: this desktop has no way to lock at once", 10s)) << hostText();
  EXPECT_TRUE(black());
  ASSERT_TRUE((*host)->waitForText("privacy screen: 0 display(s) covered", 10s)) << hostText();
  EXPECT_TRUE(vztest::waitUntil([&] { return ramps() == first; }, 5s));
}

TEST_F(PrivacyScreen, AHostKilledWhileCoveredLeavesNoBlackMonitor) {
  const auto features = connect();
  ASSERT_NE(std::find(features.begin(), features.end(), "privacyScreen"), features.end()) << hostText();
  ASSERT_TRUE(vztest::waitUntil([&] { return black(); }, 10s)) << hostText();
  (*host)->signal(SIGKILL);
  EXPECT_TRUE(vztest::waitUntil([&] { return ramps() == first; }, 5s)) << "the watchdog puts the ramps back";
}

// The watchdog killed while the host covers: the host starts another, which puts the ramps back
// when the host is killed in turn.
TEST_F(PrivacyScreen, AWatchdogKilledWhileCoveredIsReplaced) {
  const auto features = connect();
  ASSERT_NE(std::find(features.begin(), features.end(), "privacyScreen"), features.end()) << hostText();
  ASSERT_TRUE(vztest::waitUntil([&] { return black(); }, 10s)) << hostText();
  // The host's watchdogs: forks of the host, with its environment, in sessions of their own.
  const pid_t hostPid = (*host)->pid();
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(hostPid) + "/exe");
  const std::string ours = "XDG_STATE_HOME=" + state.path().string() + '\0';
  auto watchdogs = [&] {
    std::vector<pid_t> out;
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == hostPid) continue;
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path() / "exe", ec) != exe) continue;
      std::ostringstream environ;
      environ << std::ifstream(e.path() / "environ").rdbuf();
      if (environ.str().find(ours) != std::string::npos && getsid(std::stoi(name)) == std::stoi(name))
        out.push_back(std::stoi(name));
    }
    return out;
  };
  std::vector<pid_t> killed;
  ASSERT_TRUE(vztest::waitUntil([&] { return (killed = watchdogs()).size() == 1; }, 10s)) << killed.size();
  kill(killed[0], SIGKILL);
  std::vector<pid_t> next;
  EXPECT_TRUE(vztest::waitUntil([&] {
    next = watchdogs();
    return next.size() == 1 && next[0] != killed[0];
  }, 10s)) << hostText();
  EXPECT_TRUE((*host)->waitForText("privacy screen: the watchdog that puts the ramps back was gone", 10s))
      << hostText();
  EXPECT_TRUE(black());
  (*host)->signal(SIGKILL);
  EXPECT_TRUE(vztest::waitUntil([&] { return ramps() == first; }, 5s)) << "the new watchdog puts the ramps back";
}

// Two hosts on one display, both started while it was uncovered: the second grants no privacy
// screen while the first covers it (its client is told so in the welcome, and the log says why);
// the first's monitor stays black while it covers and comes back when it is done, whatever the
// second's session does.
TEST_F(PrivacyScreen, ASecondHostOnTheDisplayGrantsNoCoversWhileTheFirstCoversIt) {
  auto has = [](const std::vector<std::string>& f) { return std::find(f.begin(), f.end(), "privacyScreen") != f.end(); };
  auto second = startHost();
  ASSERT_TRUE((*second)->waitForText("privacy screen: offered", 10s)) << (*second)->text();
  std::unique_ptr<vztest::LineProcess> secondClient;

  ASSERT_TRUE(has(connect())) << hostText();
  ASSERT_TRUE(vztest::waitUntil([&] { return black(); }, 10s)) << hostText();
  const auto features = connect(second, secondClient);
  ASSERT_TRUE(second && !second->link.empty());
  EXPECT_FALSE(has(features)) << (*second)->text();
  EXPECT_TRUE((*second)->waitForText(
      "privacy screen: cannot cover the displays (another host covers the monitors of this display)", 10s))
      << (*second)->text();
  EXPECT_TRUE((*second)->waitForText("session: privacy screen not granted", 10s)) << (*second)->text();
  ASSERT_TRUE(secondClient->waitForText("frame ", 10s)) << secondClient->text();
  EXPECT_TRUE(black());

  client.reset();
  ASSERT_TRUE((*host)->waitForText("privacy screen: 0 display(s) covered", 15s)) << hostText();
  EXPECT_TRUE(vztest::waitUntil([&] { return ramps() == first; }, 5s)) << (*second)->text();
  secondClient.reset();
  EXPECT_TRUE((*second)->waitForText("session: ended", 10s)) << (*second)->text();
  EXPECT_EQ(ramps(), first);
}

// SIGTERM while covered: the lock is tried while the monitor is still black, then the process
// ends by SIGTERM after all and the monitor comes back.
TEST_F(PrivacyScreen, TerminationTriesTheLockBeforeTheMonitorComesBack) {
  const auto features = connect();
  ASSERT_NE(std::find(features.begin(), features.end(), "privacyScreen"), features.end()) << hostText();
  ASSERT_TRUE(vztest::waitUntil([&] { return black(); }, 10s)) << hostText();
  (*host)->signal(SIGTERM);
  ASSERT_TRUE((*host)->waitForText("privacy screen: this desktop has no way to lock at once", 10s)) << hostText();
  EXPECT_TRUE(black());
  EXPECT_EQ((*host)->wait(10s), 128 + SIGTERM) << hostText();
  EXPECT_TRUE(vztest::waitUntil([&] { return ramps() == first; }, 5s));
}

}  // namespace
