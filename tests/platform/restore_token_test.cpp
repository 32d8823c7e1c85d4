// The portal's restore token is kept in a folder of the user's own: made owner-only whatever the
// umask, never reached through a link nor in a folder another user can change, and a token
// forgotten there never takes a file of that name elsewhere with it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/linux/wayland/RestoreToken.h"
#include "tests/support/TempDir.h"

namespace restore_token_test {
namespace {

namespace fs = std::filesystem;
using platform::wayland::deleteToken;
using platform::wayland::readToken;
using platform::wayland::writeToken;

constexpr const char* kName = "portal-restore-token";
constexpr uid_t kOther = 65534;  // nobody

unsigned mode(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

std::string text(const fs::path& p) {
  std::ostringstream out;
  out << std::ifstream(p).rdbuf();
  return out.str();
}

// Every entry below `dir` with its owner, mode and content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    lstat(e.path().c_str(), &st);
    out[e.path().string()] = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " " +
                             (S_ISREG(st.st_mode) ? text(e.path()) : "");
  }
  return out;
}

struct NoUmask {
  mode_t was = umask(0);
  ~NoUmask() { umask(was); }
};

TEST(RestoreToken, ItsFoldersAreMadeOwnerOnlyWhateverTheUmask) {
  vztest::TempDir home;
  NoUmask none;
  const fs::path folder = home / "made" / "state", token = folder / kName;
  std::string why;
  writeToken(token.string(), "tok-1", &why);
  EXPECT_EQ(why, "");
  EXPECT_EQ(mode(home / "made"), 0700u) << "a folder on the way follows the umask";
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(token), 0600u);
  EXPECT_EQ(readToken(token.string(), &why), "tok-1") << why;
  deleteToken(token.string());
  EXPECT_FALSE(fs::exists(token));
  EXPECT_EQ(readToken(token.string(), &why), "");
  EXPECT_EQ(why, "") << "no token is no fault";
  // Neither reading nor forgetting makes a folder.
  const fs::path never = home / "never" / "state";
  EXPECT_EQ(readToken((never / kName).string()), "");
  deleteToken((never / kName).string());
  EXPECT_FALSE(fs::exists(home / "never"));
}

// The token's folder is a link to another folder (as another user who can write the folder above
// it may leave it): nothing is read from there, written there or removed there.
TEST(RestoreToken, AFolderThatIsALinkIsNeverUsed) {
  vztest::TempDir home, elsewhere;
  std::ofstream(elsewhere / kName) << "theirs\n";
  chmod(elsewhere.path().c_str(), 0755);
  const fs::path folder = home / "state", token = folder / kName;
  fs::create_directory_symlink(elsewhere.path(), folder);
  const auto before = snapshot(elsewhere.path());
  std::string why;
  EXPECT_EQ(readToken(token.string(), &why), "");
  EXPECT_NE(why.find(folder.string()), std::string::npos) << why;
  writeToken(token.string(), "tok-1", &why);
  EXPECT_NE(why.find("is not a folder of this user's own"), std::string::npos) << why;
  deleteToken(token.string(), &why);
  EXPECT_NE(why.find(folder.string()), std::string::npos) << why;
  EXPECT_EQ(snapshot(elsewhere.path()), before) << "the token's file was used through the link";
  EXPECT_EQ(mode(elsewhere.path()), 0755u);
}

// The token's folder swapped with a link to another folder, over and over, while tokens are
// written: none lands there, and the folder there keeps its mode.
TEST(RestoreToken, AFolderSwappedWithALinkMeanwhileIsNeverWrittenThrough) {
  vztest::TempDir home, elsewhere;
  chmod(elsewhere.path().c_str(), 0755);
  const fs::path folder = home / "state", link = home / "link", token = folder / kName;
  fs::create_directory(folder);
  fs::create_directory_symlink(elsewhere.path(), link);
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!done)
      if (renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
  });
  while (swaps == 0) std::this_thread::yield();
  for (int i = 0; i < 1000; ++i) writeToken(token.string(), "tok-" + std::to_string(i));
  done = true;
  swapper.join();
  EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "a token was written through the link";
  EXPECT_EQ(mode(elsewhere.path()), 0755u) << "the folder behind the link was closed";
}

// Another user's folder, as the token's or on the way to it, is refused by name; nothing of theirs
// is read, written or removed.
TEST(RestoreToken, AnotherUsersFolderIsRefusedByName) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  vztest::TempDir home;
  const fs::path theirs = home / "theirs", above = home / "above";
  for (const auto& f : {theirs, above}) {
    fs::create_directory(f);
    chmod(f.c_str(), 0755);
  }
  fs::create_directory(above / "state");
  std::ofstream(theirs / kName) << "theirs\n";
  std::ofstream(above / "state" / kName) << "planted\n";
  for (const auto& p : {theirs, theirs / kName, above}) ASSERT_EQ(chown(p.c_str(), kOther, kOther), 0);
  struct Case {
    fs::path token;
    std::string refused;  // in the reason
  };
  for (const auto& c : {Case{theirs / kName, "the state folder " + theirs.string() + " is not a folder of this user's own"},
                        Case{above / "state" / kName, "the folder " + above.string() + " can be changed by another user"}}) {
    SCOPED_TRACE(c.token.string());
    const auto before = snapshot(home.path());
    std::string why;
    EXPECT_EQ(readToken(c.token.string(), &why), "");
    EXPECT_NE(why.find(c.refused), std::string::npos) << why;
    writeToken(c.token.string(), "tok-1", &why);
    EXPECT_NE(why.find(c.refused), std::string::npos) << why;
    deleteToken(c.token.string(), &why);
    EXPECT_NE(why.find(c.refused), std::string::npos) << why;
    EXPECT_EQ(snapshot(home.path()), before);
  }
}

}  // namespace
}  // namespace restore_token_test
