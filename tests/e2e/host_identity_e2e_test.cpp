// The host's identity where no keyring can keep it, as separate starts of the executable: kept in
// the user's state folder and said where, then taken over by a keyring that comes later.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "tests/e2e/HostLink.h"
#include "tests/support/Accounts.h"

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace host_identity_e2e_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The keyring's unlock prompt, which the bus starts on demand (on the test process's display).
const char* const kPrompters[] = {"org.gnome.keyring.SystemPrompter", "org.gnome.keyring.PrivatePrompter"};
const fs::path kBusServices = "/usr/share/dbus-1/services";

// A session bus of the test's own that starts nothing on demand, so that no secret service
// answers on it until the test starts one; with `prompts`, it starts the keyring's prompter.
class BareBus {
 public:
  explicit BareBus(bool prompts = false) {
    if (!vztest::haveProgram("dbus-daemon")) return;
    const auto socket = dir_ / "bus";
    address_ = "unix:path=" + socket.string();
    fs::create_directories(dir_ / "services");
    if (prompts)
      for (const char* name : kPrompters)
        fs::copy_file(kBusServices / (std::string(name) + ".service"), dir_ / "services" / (std::string(name) + ".service"));
    std::ofstream(dir_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" << address_ << R"(</listen>
  <servicedir>)" << (dir_ / "services").string() << R"(</servicedir>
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
  // A prompter the bus started would outlive it: ended by its pid.
  ~BareBus() {
    for (const char* name : kPrompters) {
      const auto pid = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID", name);
      if (const auto at = pid.find("uint32 "); at != std::string::npos) ::kill(std::stoi(pid.substr(at + 7)), SIGKILL);
    }
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  // What the bus said: it names each service it started.
  std::string log() const {
    std::ifstream in(dir_ / "bus.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string call(const std::string& dest, const std::string& path, const std::string& method,
                   const std::string& argument) const {
    return vztest::run({"gdbus", "call", "--address", address_, "--dest", dest, "--object-path", path, "--method", method,
                        argument});
  }
  // A secret service answers and has its default collection to store in.
  bool keyringReady() const {
    return call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "default")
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

// gnome-keyring-daemon on `bus`, its keyrings in `home`: unlocked with the password "pw" (its login
// keyring made with it at the first start; no display, so that nothing it asks shows up on someone's
// screen), or locked, as a login where nothing unlocked it, on the test's display.
vztest::Process keyringOn(const BareBus& bus, const vztest::TempDir& home, bool unlocked) {
  const auto run = home / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  const std::string daemon = "exec gnome-keyring-daemon --foreground --components=secrets";
  std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                         {"XDG_DATA_HOME", (home / "data").string()},
                                         {"XDG_RUNTIME_DIR", run.string()},
                                         {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  if (unlocked) env["DISPLAY"] = "";
  return vztest::Process({"sh", "-c", unlocked ? "printf pw | " + daemon + " --unlock" : daemon}, env,
                         (home / "keyring.log").string());
}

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
  auto keyring = keyringOn(bus, keyringHome, true);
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

// A keyring that holds both roles' identities but is locked from the start (a login that did not
// unlock it), on a display where its unlock prompt could show and wait: the start asks nothing of
// the user and does not wait, each role has a temporary identity and says so, nothing lasting is
// written anywhere; once the keyring is unlocked, the next start has the identities it held.
TEST(HostIdentity, ALockedKeyringNeitherHoldsUpTheStartNorLosesTheIdentity) {
  for (const char* program : {"dbus-daemon", "gdbus", "gnome-keyring-daemon", "secret-tool", "Xvfb"})
    if (!vztest::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
  for (const char* name : kPrompters)
    if (!fs::exists(kBusServices / (std::string(name) + ".service"))) GTEST_SKIP() << name << " is not installed";
  vztest::XServer display;  // the bus starts the prompter on it
  ASSERT_TRUE(display.ready());
  BareBus bus(/*prompts=*/true);
  ASSERT_TRUE(bus.ready());
  vztest::TempDir home, keyringHome;
  const auto state = home / "xdg-state";
  const auto fallback = state / "vuzorud";

  // Each start runs both roles: the host's and, for the link it is given, the client's.
  auto start = [&](std::chrono::seconds limit) {
    auto env = vztest::appEnvironment("", home.path());
    env.push_back({"XDG_STATE_HOME", state.string()});
    env.push_back({"DBUS_SESSION_BUS_ADDRESS", bus.address()});
    vztest::LineProcess both({VZ_VUZORUD, "--service", "https://127.0.0.1:9", "--source", "test-pattern", "--link",
                              "vuzorud://pair?nothing"},
                             env);
    Start s;
    auto twice = [&] {
      auto lines = both.lines();
      return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
               return l.find("identity: kept ") != std::string::npos;
             }) >= 2 &&
             std::any_of(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("identity: host device id ") != std::string::npos; });
    };
    if (vztest::waitUntil(twice, limit))
      if (auto line = both.waitForText("identity: host device id ", 1s)) s.deviceID = line->substr(line->find(" id ") + 4, 64);
    s.log = both.text();
    return s;
  };
  auto count = [](const Start& s, const std::string& text) {
    std::size_t n = 0;
    for (auto at = s.log.find(text); at != std::string::npos; at = s.log.find(text, at + 1)) ++n;
    return n;
  };
  auto clientItem = [&] {
    return vztest::run({"secret-tool", "lookup", "service", "vuzorud.desktop", "account", "identity"},
                       {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  };

  std::string deviceID, clientSecret;
  {
    auto keyring = keyringOn(bus, keyringHome, true);
    ASSERT_TRUE(vztest::waitUntil([&] { return bus.keyringReady(); }, 20s)) << "gnome-keyring-daemon did not answer";
    const auto first = start(30s);
    ASSERT_EQ(first.deviceID.size(), 64u) << first.log;
    EXPECT_EQ(count(first, "identity: kept in the keyring"), 2u) << first.log;
    deviceID = first.deviceID;
    clientSecret = clientItem();
    ASSERT_FALSE(clientSecret.empty());
  }
  {
    auto keyring = keyringOn(bus, keyringHome, false);
    ASSERT_TRUE(vztest::waitUntil([&] { return bus.keyringReady(); }, 20s)) << "gnome-keyring-daemon did not answer";
    for (int i = 0; i < 3; ++i) {
      // Far under the prompt's wait, which lasts until the user answers.
      const auto locked = start(10s);
      ASSERT_EQ(locked.deviceID.size(), 64u) << "the start waited: " << locked.log;
      EXPECT_NE(locked.deviceID, deviceID);
      EXPECT_EQ(count(locked, "identity: kept for this run only (the keyring that holds it is locked)"), 2u)
          << locked.log;
    }
    EXPECT_FALSE(fs::exists(fallback)) << "a lasting identity was written beside the keyring's";
    EXPECT_EQ(bus.log().find("Activating service name='org.gnome.keyring"), std::string::npos)
        << "the keyring was asked to unlock: " << bus.log();
  }
  auto keyring = keyringOn(bus, keyringHome, true);
  ASSERT_TRUE(vztest::waitUntil([&] { return bus.keyringReady(); }, 20s)) << "gnome-keyring-daemon did not answer";
  const auto unlocked = start(30s);
  EXPECT_EQ(unlocked.deviceID, deviceID) << unlocked.log;
  EXPECT_EQ(count(unlocked, "identity: kept in the keyring"), 2u) << unlocked.log;
  EXPECT_EQ(count(unlocked, "took over"), 0u) << unlocked.log;
  EXPECT_EQ(clientItem(), clientSecret);
  EXPECT_FALSE(fs::exists(fallback));
}

// With umask 002 and a group of the user's own, the user's state home is 0775 and of that group: no
// other user can write there, so the identity lasts in it across starts.
TEST(HostIdentity, AStateHomeOfTheUsersPrivateGroupKeepsOneIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "a user of the test's own needs root to make";
  for (const char* program : {"useradd", "setpriv"})
    if (!vztest::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
  vztest::Accounts accounts;
  ASSERT_TRUE(accounts.user("h", {"-U"}));
  const std::string user = accounts.name("h");
  vztest::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const auto home = dir / "home";
  const auto state = home / ".local/state";
  fs::create_directories(state);
  for (const auto& folder : {home, home / ".local", state}) {
    ASSERT_EQ(vztest::run({"chown", user + ":" + user, folder.string()}), "");
    ::chmod(folder.c_str(), 0775);
  }
  // The user may not enter the checkout (a clone in a home of 0700): it runs a copy of the program.
  const auto program = dir / "vuzorud";
  fs::copy_file(VZ_VUZORUD, program);
  const auto folder = state / "vuzorud" / "host";
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    vztest::LineProcess host({"setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "--", "sh", "-c",
                              "umask 002; exec \"$0\" \"$@\"", program.string(), "--service", "https://127.0.0.1:9",
                              "--source", "test-pattern"},
                             vztest::appEnvironment("", home));
    const auto line = host.waitForText("identity: host device id ", 30s);
    ASSERT_TRUE(line) << host.text();
    ids.insert(line->substr(line->find(" id ") + 4, 64));
    EXPECT_NE(host.text().find("identity: kept in " + folder.string() + " (no keyring could keep it)"), std::string::npos)
        << host.text();
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(modeOf(state), 0775u);
  EXPECT_EQ(modeOf(folder), 0700u);
}

}  // namespace host_identity_e2e_test
