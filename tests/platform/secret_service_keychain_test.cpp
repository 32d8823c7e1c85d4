// The keychain store against a real Secret Service: a private session bus with an
// unlocked gnome-keyring-daemon in a temporary home.
#include <gtest/gtest.h>

#include "kit/link/KeychainStore.h"
#include "kit/link/LinkRecords.h"
#include "platform/SecretServiceKeychain.h"
#include "tests/support/Peers.h"

using namespace zuzoze;

namespace {

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vztest::haveProgram("dbus-daemon") || !vztest::haveProgram("gnome-keyring-daemon") ||
        !vztest::haveProgram("gdbus"))
      return;
    home_ = new vztest::TempDir();
    // Without a display, a prompt the keyring wants (to unlock) fails at once
    // instead of showing up on someone's screen.
    const char* display = std::getenv("DISPLAY");
    const std::optional<std::string> savedDisplay = display ? std::optional<std::string>(display) : std::nullopt;
    unsetenv("DISPLAY");
    bus_ = new vztest::DBusBus();
    if (savedDisplay) setenv("DISPLAY", savedDisplay->c_str(), 1);
    if (!bus_->ready()) return;
    const auto run = (*home_ / "run").string();
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    keyring_ = new vztest::Process(
        {"sh", "-c", "printf pw | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
        {{"HOME", home_->path().string()},
         {"XDG_DATA_HOME", (*home_ / "data").string()},
         {"XDG_RUNTIME_DIR", run},
         {"DISPLAY", ""}},
        (*home_ / "keyring.log").string());
    // Ask nothing of the Secret Service before our daemon owns its name: a call
    // would make the bus start a locked one of its own.
    const auto ours = vztest::waitUntil([] {
      return vztest::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                          "org.freedesktop.secrets"})
                 .find("true") != std::string::npos;
    });
    if (!ours) return;
    KeychainStore probe("vuzorud.test.probe", platform::makeSecretServiceKeychain());
    ready_ = vztest::waitUntil([&] { return probe.write(Bytes{1}, "probe"); });
  }
  static void TearDownTestSuite() {
    delete keyring_;
    delete bus_;
    delete home_;
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no Secret Service could be started (dbus-daemon, gnome-keyring-daemon, gdbus)";
  }

  KeychainStore store{"vuzorud.test.host", platform::makeSecretServiceKeychain()};

  static inline vztest::TempDir* home_ = nullptr;
  static inline vztest::DBusBus* bus_ = nullptr;
  static inline vztest::Process* keyring_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(SecretServiceKeychainTest, BytesRoundTripExactlyAndReplace) {
  Bytes every(256);
  for (int i = 0; i < 256; ++i) every[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  EXPECT_TRUE(store.write(every, "identity"));
  EXPECT_EQ(store.read("identity"), every);
  EXPECT_TRUE(store.write(toBytes("second\n"), "identity"));
  EXPECT_EQ(store.read("identity"), toBytes("second\n"));
  // Another service with the same account is another item.
  KeychainStore other("vuzorud.test.desktop", platform::makeSecretServiceKeychain());
  EXPECT_FALSE(other.read("identity"));
  EXPECT_TRUE(store.write(Bytes{}, "empty"));
  EXPECT_EQ(store.read("empty"), Bytes{});
}

TEST_F(SecretServiceKeychainTest, JsonRecords) {
  const std::vector<PairedPeer> peers{{"a1", "Phone", Timestamp(std::chrono::seconds(1'700'000'000))},
                                      {"b2", "Tablet", std::nullopt}};
  EXPECT_TRUE(store.writeJSON(peers, "paired"));
  EXPECT_EQ(store.readJSON<std::vector<PairedPeer>>("paired"), peers);
  // Bytes that are not that record read as nothing through JSON, as themselves raw.
  EXPECT_TRUE(store.write(toBytes("{not json"), "paired"));
  EXPECT_FALSE(store.readJSON<std::vector<PairedPeer>>("paired"));
  EXPECT_EQ(store.read("paired"), toBytes("{not json"));
  // A value JSON cannot carry leaves the item untouched.
  EXPECT_FALSE(store.writeJSON(std::vector<double>{std::nan("")}, "paired"));
  EXPECT_EQ(store.read("paired"), toBytes("{not json"));
}

TEST_F(SecretServiceKeychainTest, DeleteAndAbsence) {
  EXPECT_EQ(store.lookup("never").status, KeychainBackend::Status::notFound);
  store.remove("never");
  EXPECT_TRUE(store.write(Bytes{7}, "gone"));
  store.remove("gone");
  EXPECT_FALSE(store.read("gone"));
  EXPECT_EQ(store.lookup("gone").status, KeychainBackend::Status::notFound);
}

TEST_F(SecretServiceKeychainTest, ALockedItemIsNeitherAbsentNorAFailure) {
  EXPECT_TRUE(store.write(Bytes{9}, "seed"));
  int status = -1;
  vztest::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
               "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
               "['/org/freedesktop/secrets/collection/login']"},
              {}, &status);
  ASSERT_EQ(status, 0) << "gdbus could not lock the login collection";
  EXPECT_EQ(store.lookup("seed").status, KeychainBackend::Status::locked);
  EXPECT_EQ(store.lookup("never").status, KeychainBackend::Status::notFound);
  EXPECT_FALSE(store.read("seed"));
  EXPECT_FALSE(store.write(Bytes{1}, "seed"));
}

}  // namespace
