// The host's identity and paired list in a state folder and in keychain items.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/host/pairing/HostKeychain.h"
#include "kit/link/FakeKeychainBackend.h"
#include "tests/app/host/LogLines.h"

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace host_keychain_test {

using namespace vzhost;
using namespace zuzoze;
namespace fs = std::filesystem;

namespace {
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("vz-keychain-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  ~TempDir() { fs::remove_all(path); }
};
unsigned mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
}  // namespace

TEST(HostKeychain, AStateFolderGetsANewIdentityOnceAndKeepsItsPairedList) {
  TempDir dir;
  const auto folder = (dir.path / "state").string();
  vztest::LogLines log;
  HostKeychain keychain(folder, nullptr);
  const auto secret = keychain.identitySecret();
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(keychain.identitySecret(), secret);
  EXPECT_EQ(log.count("state: a new identity in " + folder), 1);
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(dir.path / "state" / "identity.bin"), 0600u);
  EXPECT_EQ(HostKeychain(folder, nullptr).identitySecret(), secret);  // read back next launch

  std::ofstream(dir.path / "state" / "paired.json") << "{not json";
  EXPECT_TRUE(keychain.pairedDevices().empty());
  keychain.setPairedDevices({PairedPeer{"aa", "Anna", std::nullopt}});
  EXPECT_EQ(keychain.pairedDevices(), (std::vector<PairedPeer>{{"aa", "Anna", std::nullopt}}));
}

TEST(HostKeychainDeathTest, AStateFolderIdentityOfTheWrongLengthStopsTheHost) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  fs::create_directories(dir.path);
  std::ofstream(dir.path / "identity.bin") << "short";
  EXPECT_EXIT(HostKeychain(dir.path.string(), nullptr).identitySecret(), testing::ExitedWithCode(2),
              "identity.bin is not an identity: remove it or use another --state folder");
  EXPECT_EQ(fs::file_size(dir.path / "identity.bin"), 5u);  // left in place
}

TEST(HostKeychain, KeychainItemsHoldTheIdentityAndTheList) {
  auto backend = std::make_shared<FakeKeychainBackend>();
  HostKeychain keychain(std::nullopt, backend);
  const auto secret = keychain.identitySecret();
  KeychainStore store("vuzorud.host", backend);
  EXPECT_EQ(store.read("identity"), secret);
  EXPECT_TRUE(keychain.pairedDevices().empty());
  keychain.setPairedDevices({PairedPeer{"bb", "Ben", std::nullopt}});
  EXPECT_EQ(keychain.pairedDevices().size(), 1u);
  backend->setLocked(true);
  vztest::LogLines log;
  keychain.setPairedDevices({});
  EXPECT_EQ(log.count("keychain: saving paired devices failed"), 1);
}

// Without --state, where no keyring can keep them, the identity and the paired list stay in the
// fallback folder across launches and the log says where; a keyring that can at a later launch
// takes both over, the identity unchanged.
TEST(HostKeychain, WithoutAKeyringTheIdentityAndListStayInTheFallbackFolder) {
  TempDir dir;
  const auto folder = dir.path / "state" / "vuzorud" / "host";
  auto backend = std::make_shared<FakeKeychainBackend>();
  backend->setMode(FakeKeychainBackend::Mode::absent);
  const std::vector<PairedPeer> list{{"aa", "Anna", std::nullopt}};
  vztest::LogLines log;
  Bytes secret;
  {
    HostKeychain first(std::nullopt, backend, folder);
    secret = first.identitySecret();
    first.setPairedDevices(list);
  }
  EXPECT_EQ(log.count("identity: kept in " + folder.string() + " (no keyring could keep it)"), 1);
  EXPECT_EQ(log.count("state: a new identity in " + folder.string()), 1);
  EXPECT_EQ(log.count("keychain: saving paired devices failed"), 0);
  EXPECT_EQ(mode(folder / "paired.json"), 0600u);

  HostKeychain second(std::nullopt, backend, folder);
  EXPECT_EQ(second.pairedDevices(), list);  // the list's first use settles the place too
  EXPECT_EQ(second.identitySecret(), secret);
  EXPECT_EQ(log.count("state: a new identity in " + folder.string()), 1);

  backend->setMode(FakeKeychainBackend::Mode::open);
  log.clear();
  HostKeychain third(std::nullopt, backend, folder);
  EXPECT_EQ(third.identitySecret(), secret);
  EXPECT_EQ(third.pairedDevices(), list);
  EXPECT_EQ(third.place(), "in the keyring");
  EXPECT_EQ(log.all(), (std::vector<std::string>{
                           "identity: the keyring took over the identity and paired devices kept in " + folder.string(),
                           "identity: kept in the keyring"}));
  EXPECT_EQ(KeychainStore("vuzorud.host", backend).read("identity"), secret);
  EXPECT_FALSE(fs::exists(folder / "identity.bin"));
}

}  // namespace host_keychain_test
