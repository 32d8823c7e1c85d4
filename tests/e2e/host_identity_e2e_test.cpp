// The host's identity where no keyring can keep it, as separate starts of the executable: kept in
// the user's state folder and said where, then taken over by a keyring that comes later.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/e2e/HostLink.h"

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace host_identity_e2e_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A session bus of the test's own that starts nothing on demand, so that no secret service
// answers on it until the test starts one.
class BareBus {
 public:
  BareBus() {
    if (!vztest::haveProgram("dbus-daemon")) return;
    const auto socket = dir_ / "bus";
    address_ = "unix:path=" + socket.string();
    std::ofstream(dir_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" << address_ << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    daemon_ = vztest::Process({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"},
                              {}, (dir_ / "bus.log").string());
    ready_ = vztest::waitUntil([&] { return fs::exists(socket) || !daemon_.running(); }) && daemon_.running();
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  // A secret service answers and has its default collection to store in.
  bool keyringReady() const {
    return vztest::run({"gdbus", "call", "--address", address_, "--dest", "org.freedesktop.secrets", "--object-path",
                        "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.ReadAlias", "default"})
               .find("/collection/") != std::string::npos;
  }

 private:
  vztest::TempDir dir_;
  vztest::Process daemon_;
  std::string address_;
  bool ready_ = false;
};

unsigned modeOf(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

struct Start {
  std::string deviceID;
  std::string log;
};

// Two starts on a session bus without a secret service and without --state keep one identity in
// the user's state folder, owner-only, and say so; a keyring started later takes it over at the
// next start, and the start after that reads it from the keyring.
TEST(HostIdentity, KeptWithoutAKeyringAndTakenOverByOneThatComesLater) {
  for (const char* program : {"dbus-daemon", "gdbus", "gnome-keyring-daemon"})
    if (!vztest::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
  BareBus bus;
  ASSERT_TRUE(bus.ready());
  vztest::TempDir home;
  const auto state = home / "xdg-state";  // made by the host
  const auto folder = state / "vuzorud" / "host";

  auto start = [&] {
    auto env = vztest::appEnvironment("", home.path());
    env.push_back({"XDG_STATE_HOME", state.string()});
    env.push_back({"DBUS_SESSION_BUS_ADDRESS", bus.address()});
    // Nothing listens there: the identity is settled as the link is made, before any service answers.
    vztest::LineProcess host({VZ_VUZORUD, "--service", "https://127.0.0.1:9", "--source", "test-pattern"}, env);
    Start s;
    if (auto line = host.waitForText("identity: host device id ", 30s))
      s.deviceID = line->substr(line->find(" id ") + 4, 64);
    s.log = host.text();
    return s;
  };
  auto has = [](const Start& s, const std::string& text) { return s.log.find(text) != std::string::npos; };
  const std::string inFolder = "identity: kept in " + folder.string() + " (no keyring could keep it)";

  const auto first = start();
  ASSERT_EQ(first.deviceID.size(), 64u) << first.log;
  EXPECT_TRUE(has(first, inFolder)) << first.log;
  EXPECT_TRUE(has(first, "state: a new identity in " + folder.string())) << first.log;
  EXPECT_EQ(modeOf(state / "vuzorud"), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "identity.bin"), 0600u);

  const auto second = start();
  EXPECT_EQ(second.deviceID, first.deviceID) << second.log;
  EXPECT_TRUE(has(second, inFolder)) << second.log;
  EXPECT_FALSE(has(second, "state: a new identity")) << second.log;

  // The keyring comes: unlocked, on the same bus, in a home of its own.
  vztest::TempDir keyringHome;
  const auto run = keyringHome / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  vztest::Process keyring({"sh", "-c", "printf pw | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
                          {{"HOME", keyringHome.path().string()},
                           {"XDG_DATA_HOME", (keyringHome / "data").string()},
                           {"XDG_RUNTIME_DIR", run.string()},
                           {"DISPLAY", ""},
                           {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                          (keyringHome / "keyring.log").string());
  ASSERT_TRUE(vztest::waitUntil([&] { return bus.keyringReady(); }, 20s))
      << "gnome-keyring-daemon did not answer with its login collection";

  const auto third = start();
  EXPECT_EQ(third.deviceID, first.deviceID) << third.log;
  EXPECT_TRUE(has(third, "identity: the keyring took over the identity and paired devices kept in " + folder.string()))
      << third.log;
  EXPECT_TRUE(has(third, "identity: kept in the keyring")) << third.log;
  EXPECT_FALSE(fs::exists(folder / "identity.bin"));

  const auto fourth = start();
  EXPECT_EQ(fourth.deviceID, first.deviceID) << fourth.log;
  EXPECT_TRUE(has(fourth, "identity: kept in the keyring")) << fourth.log;
  EXPECT_FALSE(has(fourth, "took over")) << fourth.log;
}

}  // namespace host_identity_e2e_test
