// Where a role's identity and lists are kept without a state folder: the keychain, or an
// owner-only folder where no keychain can keep them, and the keychain's takeover later.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "kit/link/FakeKeychainBackend.h"
#include "kit/link/KeptIdentity.h"
#include "kit/link/StateFolder.h"
#include "tests/support/Accounts.h"
#include "tests/support/TempDir.h"

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace kept_identity_test {

using namespace zuzoze;
namespace fs = std::filesystem;
using Mode = FakeKeychainBackend::Mode;
using Place = KeptIdentity::Place;

unsigned modeOf(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

Bytes fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Rig {
  vztest::TempDir dir;
  fs::path folder = dir / "state/app/role";  // none of it exists yet
  std::shared_ptr<FakeKeychainBackend> backend = std::make_shared<FakeKeychainBackend>();
  KeychainStore keychain{"app.role", backend};
  int generated = 0;
  KeptIdentity::Rules rules{{"identity", "identity.bin"},
                            {{"paired", "paired.json"}, {"other", "other.json"}},
                            [](ByteView b) { return b.size() == 32; },
                            [this] { return Bytes(32, static_cast<std::uint8_t>(++generated)); }};

  // A start of its own, with a store of its own over the same keychain.
  KeptIdentity settle(Mode mode, std::optional<fs::path> where = std::nullopt) {
    backend->setMode(mode);
    KeychainStore start{"app.role", backend};
    return KeptIdentity::settle(start, where ? where : folder, rules);
  }
  std::optional<Bytes> item(const std::string& account) {
    backend->setMode(Mode::open);
    return keychain.read(account);
  }
};

// Under any umask the folders made on the way are owner-only, the identity file too, and a
// second start reads the same identity, whether no keychain answers or one answers but cannot
// store (the usual headless case: a keyring started on demand without its collection).
TEST(KeptIdentity, WithoutAKeychainTheIdentityStaysInAnOwnerOnlyFolder) {
  for (Mode mode : {Mode::absent, Mode::readOnly}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Rig r;
    const mode_t before = ::umask(0);
    auto first = r.settle(mode);
    ::umask(before);
    EXPECT_EQ(first.place, Place::folder);
    EXPECT_TRUE(first.made);
    EXPECT_EQ(first.secret, Bytes(32, 1));
    EXPECT_EQ(first.folder, r.folder);
    EXPECT_EQ(first.whereText(), "in " + r.folder.string() + " (no keyring could keep it)");
    for (const auto& made : {r.dir / "state", r.dir / "state/app", r.folder}) EXPECT_EQ(modeOf(made), 0700u) << made;
    EXPECT_EQ(modeOf(r.folder / "identity.bin"), 0600u);
    EXPECT_EQ(fileBytes(r.folder / "identity.bin"), first.secret);

    auto second = r.settle(mode);
    EXPECT_EQ(second.place, Place::folder);
    EXPECT_FALSE(second.made);
    EXPECT_EQ(second.secret, first.secret);
    EXPECT_EQ(r.backend->itemCount(), 0u);
  }
}

// A keychain that can keep them at a later start takes the identity and its lists; a list the
// folder does not hold leaves the keychain too, so an older identity's list never passes for
// this one's. The files go; later starts read the keychain.
TEST(KeptIdentity, AKeychainThatAppearsLaterTakesOverWithoutANewIdentity) {
  Rig r;
  r.keychain.write(toBytes("[\"stale\"]"), "other");
  const auto inFolder = r.settle(Mode::absent).secret;
  std::ofstream(r.folder / "paired.json") << "[{\"id\":\"aa\"}]";

  auto taken = r.settle(Mode::open);
  EXPECT_EQ(taken.place, Place::keychain);
  EXPECT_TRUE(taken.tookOver);
  EXPECT_FALSE(taken.made);
  EXPECT_EQ(taken.secret, inFolder);
  EXPECT_EQ(taken.whereText(), "in the keyring");
  EXPECT_EQ(r.item("identity"), inFolder);
  EXPECT_EQ(r.item("paired"), toBytes("[{\"id\":\"aa\"}]"));
  EXPECT_FALSE(r.item("other"));
  EXPECT_FALSE(fs::exists(r.folder));

  auto later = r.settle(Mode::open);
  EXPECT_EQ(later.place, Place::keychain);
  EXPECT_FALSE(later.tookOver);
  EXPECT_EQ(later.secret, inFolder);
  EXPECT_EQ(r.generated, 1);
}

TEST(KeptIdentity, AnOpenKeychainGetsANewIdentityAndNoFolderIsMade) {
  Rig r;
  auto k = r.settle(Mode::open);
  EXPECT_EQ(k.place, Place::keychain);
  EXPECT_TRUE(k.made);
  EXPECT_EQ(r.item("identity"), k.secret);
  EXPECT_FALSE(fs::exists(r.dir / "state"));
  // An item that is no identity is replaced.
  r.keychain.write(Bytes(5, 9), "identity");
  EXPECT_EQ(r.settle(Mode::open).secret, Bytes(32, 2));
  EXPECT_EQ(r.item("identity"), Bytes(32, 2));
}

// A keychain holding an identity it cannot read now gets no second, lasting one: this run's is
// temporary, nothing is written anywhere (nor is the folder's identity taken over), this run's
// lists stay in memory even where the keychain is unlocked during the run, and the next open
// start has the old identity and list again.
TEST(KeptIdentity, ALockedKeychainsIdentityIsNotReplaced) {
  Rig r;
  r.keychain.write(Bytes(32, 7), "identity");
  r.keychain.write(toBytes("[\"kept\"]"), "paired");
  fs::create_directories(r.folder);
  std::ofstream(r.folder / "identity.bin") << std::string(32, 'f');
  r.backend->setMode(Mode::locked);
  KeychainStore run{"app.role", r.backend};
  auto k = KeptIdentity::settle(run, r.folder, r.rules);
  EXPECT_EQ(k.place, Place::locked);
  EXPECT_TRUE(k.made);
  EXPECT_NE(k.secret, Bytes(32, 7));
  EXPECT_FALSE(k.tookOver);
  EXPECT_EQ(k.whereText(), "for this run only (the keyring that holds it is locked)");
  EXPECT_EQ(fileBytes(r.folder / "identity.bin"), toBytes(std::string(32, 'f')));

  r.backend->setMode(Mode::open);
  EXPECT_FALSE(run.read("paired"));
  EXPECT_TRUE(run.write(toBytes("[\"new\"]"), "paired"));
  EXPECT_EQ(run.read("paired"), toBytes("[\"new\"]"));
  EXPECT_EQ(r.item("paired"), toBytes("[\"kept\"]"));
  EXPECT_EQ(r.settle(Mode::open).secret, Bytes(32, 7));
  EXPECT_EQ(r.item("identity"), Bytes(32, 7));
}

// The keychain's identity wins over a folder's other one, which is left as it is.
TEST(KeptIdentity, AFolderHoldingAnotherIdentityIsLeftAlone) {
  Rig r;
  r.settle(Mode::absent);
  r.backend->setMode(Mode::open);
  r.keychain.write(Bytes(32, 7), "identity");
  auto k = r.settle(Mode::open);
  EXPECT_EQ(k.place, Place::keychain);
  EXPECT_EQ(k.secret, Bytes(32, 7));
  EXPECT_TRUE(k.otherInFolder);
  EXPECT_EQ(fileBytes(r.folder / "identity.bin"), Bytes(32, 1));
}

TEST(KeptIdentity, AFolderFileThatIsNoIdentityIsRefusedOrReplaced) {
  for (bool replace : {false, true}) {
    Rig r;
    r.rules.replaceRefused = replace;
    fs::create_directories(r.folder);
    std::ofstream(r.folder / "identity.bin") << "short";
    auto k = r.settle(Mode::absent);
    if (!replace) {
      EXPECT_EQ(k.place, Place::refused);
      EXPECT_TRUE(k.secret.empty());
      EXPECT_EQ(fileBytes(r.folder / "identity.bin"), toBytes("short"));
      // A keychain that answers makes a new identity; the file stays for the owner to look at.
      EXPECT_EQ(r.settle(Mode::open).place, Place::keychain);
      EXPECT_EQ(fileBytes(r.folder / "identity.bin"), toBytes("short"));
    } else {
      EXPECT_EQ(k.place, Place::folder);
      EXPECT_EQ(fileBytes(r.folder / "identity.bin"), k.secret);
      EXPECT_EQ(modeOf(r.folder / "identity.bin"), 0600u);
    }
  }
}

// A folder of another user's is never used: its identity could be one someone else knows. One of
// this user's that others may enter is made owner-only first.
TEST(KeptIdentity, OnlyAFolderOfThisUsersAloneIsUsed) {
  Rig r;
  fs::create_directories(r.folder);
  std::ofstream(r.folder / "identity.bin") << std::string(32, 'x');
  fs::permissions(r.folder, fs::perms::all);
  auto own = r.settle(Mode::absent);
  EXPECT_EQ(own.place, Place::folder);
  EXPECT_EQ(own.secret, toBytes(std::string(32, 'x')));
  EXPECT_EQ(modeOf(r.folder), 0700u);

  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to make";
  ASSERT_EQ(::chown(r.folder.c_str(), 65534, 65534), 0);
  auto foreign = r.settle(Mode::absent);
  EXPECT_EQ(foreign.place, Place::nowhere);
  EXPECT_TRUE(foreign.foreignFolder);
  EXPECT_NE(foreign.secret, own.secret);
  EXPECT_EQ(foreign.whereText(), "for this run only (no keyring could keep it, and the state folder " +
                                     r.folder.string() + " is not a folder of this user's own)");
  // Nor does a keychain take it over.
  auto open = r.settle(Mode::open);
  EXPECT_FALSE(open.tookOver);
  EXPECT_NE(open.secret, own.secret);
  EXPECT_EQ(fileBytes(r.folder / "identity.bin"), own.secret);
}

TEST(KeptIdentity, NoKeychainAndNoFolderKeepsItForThisRunOnly) {
  Rig r;
  r.backend->setMode(Mode::absent);
  auto k = KeptIdentity::settle(r.keychain, std::nullopt, r.rules);
  EXPECT_EQ(k.place, Place::nowhere);
  EXPECT_EQ(k.secret.size(), 32u);
  EXPECT_EQ(k.whereText().rfind("for this run only (no keyring could keep it", 0), 0u) << k.whereText();
}

// A symbolic link where the identity file should be is never read through.
TEST(KeptIdentity, AnIdentityFileThatIsASymbolicLinkIsNotRead) {
  Rig r;
  fs::create_directories(r.folder);
  std::ofstream(r.dir / "elsewhere") << std::string(32, 'x');
  fs::create_symlink(r.dir / "elsewhere", r.folder / "identity.bin");
  auto k = r.settle(Mode::absent);
  EXPECT_EQ(k.place, Place::folder);
  EXPECT_EQ(k.secret, Bytes(32, 1));
  EXPECT_FALSE(fs::is_symlink(r.folder / "identity.bin"));
  EXPECT_EQ(fileBytes(r.dir / "elsewhere"), toBytes(std::string(32, 'x')));
}

// The folder of secrets is used only where no other user can change the way to it: a parent
// that others may write in (not sticky) or the folder itself a link leaves it unused, said why.
TEST(StateFolder, IsUsedOnlyWhereNoOtherUserCanChangeTheWayToIt) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& dir)> make;  // the folder's path
    bool used;
    const char* trouble;
  } cases[] = {
      {"a way of this user's own", [](const fs::path& d) { return d / "a/b"; }, true, ""},
      {"a parent others may write in",
       [](const fs::path& d) {
         fs::create_directories(d / "open");
         ::chmod((d / "open").c_str(), 0777);
         return d / "open/state";
       },
       false, "can be changed by another user"},
      {"a sticky parent others may write in",
       [](const fs::path& d) {
         fs::create_directories(d / "tmp");
         ::chmod((d / "tmp").c_str(), 01777);
         return d / "tmp/state";
       },
       true, ""},
      {"the folder a link",
       [](const fs::path& d) {
         fs::create_directories(d / "real");
         fs::create_symlink(d / "real", d / "link");
         return d / "link";
       },
       false, "is not a folder of this user's own"},
  };
  for (const auto& c : cases) {
    vztest::TempDir dir;
    StateFolder folder(c.make(dir.path()));
    EXPECT_EQ(folder.write("paired.json", toBytes("[]")), c.used) << c.what;
    EXPECT_EQ(folder.read("paired.json").has_value(), c.used) << c.what;
    EXPECT_EQ(folder.ownerOnly(), c.used) << c.what;
    EXPECT_NE(folder.trouble().find(c.trouble), std::string::npos) << c.what << ": " << folder.trouble();
    EXPECT_EQ(folder.trouble().empty(), c.used) << c.what;
  }
}

// What a StateFolder in `path` comes to for the user `name`, in a process of that user's: whether
// it is used, and its trouble.
std::pair<bool, std::string> stateFolderAs(const std::string& name, const fs::path& path) {
  int out[2];
  if (::pipe(out) != 0) return {false, "no pipe"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const struct passwd* pw = ::getpwnam(name.c_str());
    if (!pw || ::initgroups(name.c_str(), pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0)
      _exit(2);
    StateFolder folder(path);
    const bool used = folder.ownerOnly() && folder.write("identity.bin", Bytes(32, 1));
    (void)!::write(out[1], folder.trouble().data(), folder.trouble().size());
    _exit(used ? 0 : 1);
  }
  ::close(out[1]);
  std::string trouble;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) trouble.append(buffer, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) return {false, "could not become " + name};
  return {WEXITSTATUS(status) == 0, trouble};
}

// A state home that only its owner's private group may also write (umask 002 with user private
// groups) is no other user's to change; one whose group has anyone else in it, as a member or as
// their own group, or that every user may write, is refused under its own name.
TEST(StateFolder, AGroupWritableWayIsUsedWhereTheGroupIsTheOwnersAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "users and groups of the test's own need root to make";
  vztest::Accounts accounts;
  const std::string alone = "a", shared = "d", primary = "b";
  ASSERT_TRUE(accounts.user(alone, {"-U"}));
  ASSERT_TRUE(accounts.user(shared, {"-U"}));
  ASSERT_TRUE(accounts.group("s"));
  // A member of d's group and of s.
  ASSERT_TRUE(accounts.user("e", {"-U", "-G", accounts.name(shared) + "," + accounts.name("s")}));
  ASSERT_TRUE(accounts.user(primary, {"-U"}));
  ASSERT_TRUE(accounts.user("c", {"-N", "-g", accounts.name(primary)}));  // b's group is c's own
  struct Case {
    const char* what;
    std::string user, group;
    mode_t mode;
    bool used;
  } cases[] = {
      {"its private group", alone, alone, 0775, true},
      {"its private group, sticky and open to all", alone, alone, 01777, true},
      {"its private group, open to all", alone, alone, 0777, false},
      {"its private group with another member", shared, shared, 0775, false},
      {"its private group, another user's own", primary, primary, 0775, false},
      {"a group shared with another user", alone, "s", 0775, false},
  };
  for (const auto& c : cases) {
    vztest::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path home = dir / "home";
    fs::create_directories(home);
    const struct passwd* pw = ::getpwnam(accounts.name(c.user).c_str());
    const struct group* gr = ::getgrnam(accounts.name(c.group).c_str());
    ASSERT_TRUE(pw && gr) << c.what;
    ASSERT_EQ(::chown(home.c_str(), pw->pw_uid, gr->gr_gid), 0);
    ASSERT_EQ(::chmod(home.c_str(), c.mode), 0);
    const auto [used, trouble] = stateFolderAs(accounts.name(c.user), home / "state/app");
    EXPECT_EQ(used, c.used) << c.what << ": " << trouble;
    if (!c.used) {
      EXPECT_EQ(trouble, "the folder " + home.string() + " can be changed by another user") << c.what;
    }
  }
}

// A state home every user may write is named as the folder at fault, not the folder below it.
TEST(KeptIdentity, AStateHomeOthersMayWriteInIsNamed) {
  Rig r;
  fs::create_directories(r.dir / "state");
  ::chmod((r.dir / "state").c_str(), 0777);
  auto k = r.settle(Mode::absent);
  EXPECT_EQ(k.place, Place::nowhere);
  EXPECT_EQ(k.whereText(), "for this run only (no keyring could keep it, and the folder " + (r.dir / "state").string() +
                               " can be changed by another user)");
  EXPECT_FALSE(fs::exists(r.folder));
}

TEST(KeptIdentity, TheUsersStateFolder) {
  struct Case {
    const char* state;
    const char* home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/s", "/h", "/s/app"},
      {"relative", "/h", "/h/.local/state/app"},  // a relative value is ignored
      {nullptr, "/h", "/h/.local/state/app"},
      {nullptr, nullptr, std::nullopt},
      {"", "relative", std::nullopt},
  };
  const char* savedState = std::getenv("XDG_STATE_HOME");
  const char* savedHome = std::getenv("HOME");
  const std::optional<std::string> state = savedState ? std::optional<std::string>(savedState) : std::nullopt;
  const std::optional<std::string> home = savedHome ? std::optional<std::string>(savedHome) : std::nullopt;
  auto put = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
  for (const auto& c : cases) {
    put("XDG_STATE_HOME", c.state);
    put("HOME", c.home);
    auto got = userStateFolder("app");
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.expected)
        << (c.state ? c.state : "-") << " " << (c.home ? c.home : "-");
  }
  put("XDG_STATE_HOME", state ? state->c_str() : nullptr);
  put("HOME", home ? home->c_str() : nullptr);
}

}  // namespace kept_identity_test
