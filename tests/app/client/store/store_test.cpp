// Saved hosts, the identity secret and the typed settings store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "app/client/common/PlimLog.h"
#include "app/client/store/PlimSettings.h"
#include "app/client/store/PlimStore.h"
#include "kit/link/FakeKeychainBackend.h"

using namespace vzclient;
using zuzoze::SavedHost;

namespace {

SavedHost saved(std::string id, std::string name = "Studio") {
  SavedHost h;
  h.id = std::move(id);
  h.name = std::move(name);
  h.kind = SavedHost::Kind::devTCP;
  h.address = "127.0.0.1:47800";
  return h;
}

std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st{};
  lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class StoreTest : public testing::TestWithParam<std::string> {
 protected:
  // Every mode behaves alike: a state folder, keychain items, or the fallback folder where no
  // keychain can keep them.
  PlimStore make() {
    if (GetParam() == "folder") return PlimStore(dir.path().toStdString() + "/state", nullptr);
    if (GetParam() == "fallback") keychain->setMode(zuzoze::FakeKeychainBackend::Mode::absent);
    return PlimStore(std::nullopt, keychain, dir.path().toStdString() + "/fallback");
  }
  QTemporaryDir dir;
  std::shared_ptr<zuzoze::FakeKeychainBackend> keychain = std::make_shared<zuzoze::FakeKeychainBackend>();
};

}  // namespace

TEST_P(StoreTest, PairedConnectedAndForget) {
  auto store = make();
  store.paired(saved("aaaaaaaa", "Old"));
  store.setKeyMapping("aaaaaaaa", zuzoze::KeyMapping::literal);
  store.setWake("aaaaaaaa", zuzoze::WakeInfo{"00:11:22:33:44:55", "10.0.0.2", std::nullopt});
  store.connected("aaaaaaaa", "windows");
  store.paired(saved("bbbbbbbb"));
  ASSERT_EQ(store.hosts().size(), 2u);
  EXPECT_EQ(store.hosts()[0].id(), "bbbbbbbb");

  // Pairing again refreshes name and address, keeps the client's settings, moves to the front.
  auto again = saved("aaaaaaaa", "New");
  again.address = "10.0.0.9:1";
  again.wake.reset();
  store.paired(again);
  auto h = store.hosts()[0];
  EXPECT_EQ(h.saved.name, "New");
  EXPECT_EQ(h.saved.address, "10.0.0.9:1");
  EXPECT_EQ(h.keyMapping, zuzoze::KeyMapping::literal);
  EXPECT_EQ(h.platform, "windows");
  EXPECT_TRUE(h.lastConnected);
  ASSERT_TRUE(h.saved.wake);

  // Connected moves to the front and keeps the platform when none is given.
  store.connected("bbbbbbbb", std::nullopt);
  EXPECT_EQ(store.hosts()[0].id(), "bbbbbbbb");
  store.connected("unknown", "linux");
  EXPECT_EQ(store.hosts().size(), 2u);

  store.setVirtualDisplay("bbbbbbbb", true);
  EXPECT_EQ(store.hosts()[0].virtualDisplay, true);
  store.setVirtualDisplay("bbbbbbbb", false);
  EXPECT_FALSE(store.hosts()[0].virtualDisplay);

  store.forget("aaaaaaaa");
  ASSERT_EQ(store.hosts().size(), 1u);
  store.forget("bbbbbbbb");
  EXPECT_TRUE(store.hosts().empty());
}

TEST_P(StoreTest, Find) {
  auto store = make();
  store.paired(saved("abcdef0123", "Studio"));
  store.paired(saved("ffff000011", "Twin"));
  store.paired(saved("eeee000022", "Twin"));
  EXPECT_EQ(store.find("  sTuDiO\t")->id(), "abcdef0123");
  EXPECT_FALSE(store.find("abcde"));  // five characters do not match by prefix
  EXPECT_EQ(store.find("abcdef")->id(), "abcdef0123");
  EXPECT_FALSE(store.find("twin"));   // two hosts
  EXPECT_FALSE(store.find("   "));
}

TEST_P(StoreTest, IdentityIsMadeOnceAndKept) {
  auto first = make().identitySecret();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(make().identitySecret(), first);
}

// A listing reads the list where the identity's store keeps it, before the identity is settled:
// it makes, writes and logs nothing, and a store with nothing yet lists nothing and makes no folder.
TEST_P(StoreTest, AListingMakesWritesAndLogsNothing) {
  std::vector<std::string> log;
  PlimLog::setObserver([&](const std::string& line) { log.push_back(line); });
  EXPECT_TRUE(make().hosts().empty());
  EXPECT_TRUE(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
  EXPECT_EQ(keychain->itemCount(), 0u);
  make().paired(saved("aaaaaaaa", "Studio"));
  log.clear();
  const auto items = keychain->itemCount();
  auto store = make();
  ASSERT_EQ(store.hosts().size(), 1u);
  EXPECT_EQ(store.find("studio")->id(), "aaaaaaaa");
  EXPECT_EQ(keychain->itemCount(), items);
  EXPECT_TRUE(log.empty()) << log.front();
  PlimLog::setObserver(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, StoreTest, testing::Values("folder", "keychain", "fallback"),
                         [](auto& info) { return info.param; });

// Without a keychain that can keep them the saved hosts and the identity are in the fallback
// folder, and the log says where; a keychain that can at a later start takes both over.
TEST(PlimStoreFallback, AKeychainThatAppearsLaterTakesOverTheIdentityAndTheHosts) {
  QTemporaryDir dir;
  const std::filesystem::path folder = dir.path().toStdString() + "/state/vuzorud/client";
  auto keychain = std::make_shared<zuzoze::FakeKeychainBackend>();
  keychain->setMode(zuzoze::FakeKeychainBackend::Mode::absent);
  std::vector<std::string> log;
  PlimLog::setObserver([&](const std::string& line) { log.push_back(line); });
  zuzoze::Bytes secret;
  {
    PlimStore store(std::nullopt, keychain, folder);
    store.paired(saved("aaaaaaaa"));  // the list's first use settles where both are kept
    secret = store.identitySecret();
  }
  EXPECT_EQ(modeOf(folder / "identity.bin"), 0600u);
  EXPECT_EQ(modeOf(folder / "hosts.json"), 0600u);
  keychain->setMode(zuzoze::FakeKeychainBackend::Mode::open);
  // A listing takes nothing over: it reads the folder's list where the keyring holds no identity.
  ASSERT_EQ(PlimStore(std::nullopt, keychain, folder).hosts().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(folder / "identity.bin"));
  PlimStore store(std::nullopt, keychain, folder);
  EXPECT_EQ(store.identitySecret(), secret);
  ASSERT_EQ(store.hosts().size(), 1u);
  EXPECT_EQ(store.hosts()[0].id(), "aaaaaaaa");
  EXPECT_FALSE(std::filesystem::exists(folder));
  PlimLog::setObserver(nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "identity: kept in " + folder.string() + " (no keyring could keep it)",
                     "identity: the keyring took over the identity and saved hosts kept in " + folder.string(),
                     "identity: kept in the keyring"}));
}

TEST(PlimStoreFolder, FilesAreOwnerOnlyAndReplacedSafely) {
  QTemporaryDir dir;
  std::filesystem::path folder = dir.path().toStdString() + "/deep/state";
  {
    PlimStore store(folder.string(), nullptr);
    EXPECT_TRUE(store.hosts().empty());
    EXPECT_FALSE(std::filesystem::exists(folder)) << "a listing made the folder";
    EXPECT_EQ(store.identitySecret().size(), 32u);
    EXPECT_EQ(modeOf(folder), 0700u);
  }
  {
    PlimStore store(folder.string(), nullptr);
    // A short identity file: a listing leaves it as it is, the identity's first use replaces it by
    // a new 32-byte one.
    std::ofstream(folder / "identity.bin") << std::string(31, 'x');
    EXPECT_TRUE(store.hosts().empty());
    EXPECT_EQ(fileText(folder / "identity.bin"), std::string(31, 'x'));
    EXPECT_EQ(store.identitySecret().size(), 32u);
    EXPECT_EQ(std::filesystem::file_size(folder / "identity.bin"), 32u);
    EXPECT_EQ(modeOf(folder / "identity.bin"), 0600u);
    store.paired(saved("aaaaaaaa"));
    store.connected("aaaaaaaa", std::nullopt);
    EXPECT_EQ(modeOf(folder / "hosts.json"), 0600u);
    auto text = fileText(folder / "hosts.json");
    EXPECT_NE(text.find("\"lastConnected\": "), std::string::npos);  // a number, not text
    EXPECT_EQ(text.find("\"lastConnected\": \""), std::string::npos);
  }
  // Written through a symbolic link never: the link itself is replaced.
  auto outside = std::filesystem::path(dir.path().toStdString()) / "outside.json";
  std::ofstream(outside) << "[]";
  std::filesystem::remove(folder / "hosts.json");
  std::filesystem::create_symlink(outside, folder / "hosts.json");
  PlimStore store(folder.string(), nullptr);
  EXPECT_TRUE(store.hosts().empty());
  store.paired(saved("bbbbbbbb"));
  EXPECT_EQ(fileText(outside), "[]");
  EXPECT_FALSE(std::filesystem::is_symlink(folder / "hosts.json"));
  EXPECT_EQ(store.hosts().size(), 1u);

  // An unreadable list reads as empty and is replaced by the next write.
  std::filesystem::remove(folder / "hosts.json");
  std::ofstream(folder / "hosts.json") << "[{\"saved\":{\"id\":\"x\"}}]";
  EXPECT_TRUE(store.hosts().empty());
  store.forget("x");
  EXPECT_EQ(fileText(folder / "hosts.json"), "[]");
}

TEST(PlimStoreKeychain, LockedStoreKeepsTheStoredIdentity) {
  auto keychain = std::make_shared<zuzoze::FakeKeychainBackend>();
  zuzoze::Bytes stored(32, 7);
  keychain->write("vuzorud.desktop", "identity", stored);
  keychain->setLocked(true);
  PlimStore store(std::nullopt, keychain);
  EXPECT_EQ(store.identitySecret().size(), 32u);
  keychain->setLocked(false);
  EXPECT_EQ(keychain->read("vuzorud.desktop", "identity").data, stored);
}

TEST(PlimHost, JsonAndDisplayName) {
  PlimHost h{saved("a"), std::string(" \t "), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(h.displayName(), "Studio");
  h.nickname = " Den ";
  EXPECT_EQ(h.displayName(), " Den ");
  auto j = zuzoze::json::toJson(h);
  EXPECT_FALSE(j.contains("platform"));
  EXPECT_EQ(zuzoze::json::value<PlimHost>(j), h);
  j["extra"] = 1;
  j["platform"] = nullptr;
  EXPECT_EQ(zuzoze::json::value<PlimHost>(j), h);
  j["saved"]["kind"] = "other";
  EXPECT_THROW(zuzoze::json::value<PlimHost>(j), zuzoze::JsonDecodeError);
}

TEST(PlimHost, HostsOfTheSameNameAreToldApart) {
  auto host = [](std::string id, std::string name, std::string address, std::optional<std::string> nickname = {}) {
    PlimHost h;
    h.saved.id = std::move(id);
    h.saved.name = std::move(name);
    h.saved.address = std::move(address);
    h.nickname = std::move(nickname);
    return h;
  };
  struct Case {
    std::vector<PlimHost> hosts;
    std::vector<std::string> shown;
  } cases[] = {
      {{host("aaaa1111x", "Studio", "10.0.0.2:1"), host("bbbb2222x", "Den", "10.0.0.2:1")}, {"Studio", "Den"}},
      {{host("aaaa1111x", "Studio", "10.0.0.2:1"), host("bbbb2222x", "studio ", "10.0.0.3:1")},
       {"Studio (10.0.0.2:1)", "studio  (10.0.0.3:1)"}},
      // The same address (the service's hosts have none): the device id tells them apart.
      {{host("aaaa1111x", "Studio", ""), host("bbbb2222x", "Studio", "")},
       {"Studio (aaaa1111\u2026)", "Studio (bbbb2222\u2026)"}},
      {{host("aaaa1111x", "Studio", "h:1"), host("bbbb2222x", "Studio", "h:1"), host("cccc3333x", "Studio", "h:2")},
       {"Studio (aaaa1111\u2026)", "Studio (bbbb2222\u2026)", "Studio (h:2)"}},
      // A nickname is the name shown, and so the one compared.
      {{host("aaaa1111x", "Studio", "h:1", "Den"), host("bbbb2222x", "Den", "h:2")}, {"Den (h:1)", "Den (h:2)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(distinctNames(c.hosts), c.shown);
}

TEST(PlimSettings, TypedValuesAndDefaults) {
  QTemporaryDir dir;
  UserDefaults::useFile(dir.path() + "/client.conf");
  auto& d = UserDefaults::standard();
  EXPECT_EQ(PlimSettings::frameRate(), 60);
  EXPECT_TRUE(PlimSettings::sound());
  d.set("frameRate", std::int64_t{90});
  EXPECT_EQ(PlimSettings::frameRate(), 90);
  d.set("frameRate", std::int64_t{50});
  EXPECT_EQ(PlimSettings::frameRate(), 60);
  d.set("sound", QString("yes"));  // not a boolean
  EXPECT_TRUE(PlimSettings::sound());
  d.set("sound", false);
  EXPECT_FALSE(PlimSettings::sound());
  EXPECT_FALSE(PlimSettings::flag("hdr"));

  d.set("bitrate", std::int64_t{50000});
  d.set("scale", 2.0);
  EXPECT_EQ(PlimSettings::quality(), (zuzoze::StreamQuality{500000, std::nullopt}));
  PlimSettings::qualityOverride = zuzoze::StreamQuality{8000000, 0.5};
  EXPECT_EQ(PlimSettings::quality().bitrate, 8000000);
  PlimSettings::qualityOverride.reset();
  UserDefaults::useFile({});
}
