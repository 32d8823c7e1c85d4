// The blanked monitors' ramps and what the host keeps of them, on a private Xorg whose CRTC
// keeps gamma ramps: what a state folder holds (planted links, a directory for the lock,
// damaged, huge, dark, flat or another display's ramps) never blacks the monitor for good, never
// un-blanks another host's monitor and never has a file written outside the folder, whatever
// another user does to the folders above it; and one host at a time covers a display, whatever
// state folder the other has.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "platform/MonitorBlanking.h"
#include "tests/e2e/wayland/WaylandDesktop.h"
#include "tests/support/DummyXorg.h"
#include "tests/support/TempDir.h"
#include "tests/support/XClient.h"
#include "tests/support/TestDesktop.h"

namespace monitor_blanking_test {
namespace {

namespace fs = std::filesystem;
using Ramp = std::vector<unsigned short>;  // red, green and blue in a row

// Every file below `dir` with its content and mode.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    lstat(e.path().c_str(), &st);
    std::ostringstream text;
    if (e.is_regular_file()) text << std::ifstream(e.path()).rdbuf();
    out[e.path().string()] = std::to_string(st.st_mode) + ":" + text.str();
  }
  return out;
}

class MonitorBlanking : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x.ready()) GTEST_SKIP() << "Xorg with the dummy driver is missing";
    ASSERT_TRUE(client.ok());
    crtc = vztest::activeCrtcs(client.display()).at(0);
    size = static_cast<int>(vztest::gammaRamps(client.display(), crtc).size() / 3);
    // The user's own gamma, which the identity ramp is not.
    for (double g : {0.8, 0.9, 1.0})
      for (int i = 0; i < size; ++i) users.push_back(static_cast<unsigned short>(65535 * std::pow(i / (size - 1.0), g)));
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < size; ++i) identity.push_back(static_cast<unsigned short>(i * 65535 / (size - 1)));
    set(users);
  }

  void set(const Ramp& r) {
    XRRCrtcGamma* g = XRRAllocGamma(size);
    std::copy_n(r.begin(), size, g->red);
    std::copy_n(r.begin() + size, size, g->green);
    std::copy_n(r.begin() + 2 * size, size, g->blue);
    XRRSetCrtcGamma(client.display(), crtc, g);
    XRRFreeGamma(g);
    XSync(client.display(), False);
  }
  Ramp ramps() { return vztest::gammaRamps(client.display(), crtc); }
  // As a host that died while covering leaves the monitor: black, with its mark on the root.
  void blacken(bool marked = true) {
    set(Ramp(3 * size, 0));
    const long pid = 1;
    const Atom mark = XInternAtom(client.display(), "_VUZORUD_MONITORS_BLANKED", False);
    if (marked)
      XChangeProperty(client.display(), DefaultRootWindow(client.display()), mark, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
    else
      XDeleteProperty(client.display(), DefaultRootWindow(client.display()), mark);
    XSync(client.display(), False);
  }

  // A kept file of `r` for CRTC `id`, as a host writes it.
  std::string file(const Ramp& r, unsigned long id) const {
    const int n = static_cast<int>(r.size() / 3);
    std::string text = "covered monitors 1\n" + std::to_string(id) + " " + std::to_string(n) + "\n";
    for (int c = 0; c < 3; ++c, text += "\n")
      for (int i = 0; i < n; ++i) text += std::to_string(r[c * n + i]) + " ";
    return text;
  }
  std::string file(const Ramp& r) const { return file(r, crtc); }
  fs::path kept(const fs::path& folder, const std::string& display = "") const {
    return folder / ("covered-monitors-_" + (display.empty() ? x.name() : display).substr(1));
  }

  vztest::DummyXorg x;
  vztest::XClient client;
  unsigned long crtc = 0;
  int size = 0;
  Ramp users, identity;
};

// What a state folder holds when a host starts on a black monitor; what it then does.
struct Planted {
  std::string what;
  std::function<void(const fs::path& folder, const fs::path& kept, const fs::path& outside)> plant;
  Ramp after;         // the monitor once the host has opened
  std::string said;   // in the reason (when it cannot open) or a note
  bool opens = true;
  bool marked = true;  // a host blanked the monitor (else it was black from the start)
  bool blank = true;   // the monitor is black when the host starts
};

TEST_F(MonitorBlanking, WhatAStateFolderHoldsNeverLeavesTheMonitorBlackNorWritesOutsideIt) {
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  const std::string whole = file(users);
  std::string huge = "covered monitors 1\n";
  for (int i = 0; huge.size() < (7u << 20); ++i) huge += std::to_string(100000 + i) + " 1\n0\n0\n0\n";
  // Ramps a monitor could not have shown a picture with, and one it could: warm, for the night.
  Ramp nearBlack(3 * size), rough = users, step(3 * size, 0), dim(3 * size), inverted(3 * size), warm(3 * size),
      white(3 * size, 65535);
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < size; ++i) {
      const int at = c * size + i;
      nearBlack[at] = static_cast<unsigned short>(i * 4);
      step[at] = i == size - 1 ? 65535 : 0;
      if (i == 0) white[at] = 0;
      dim[at] = static_cast<unsigned short>(i * 2097 / (size - 1));  // 3.2 % at the top
      inverted[at] = users[c * size + size - 1 - i];
      warm[at] = static_cast<unsigned short>(identity[at] * (1.0 - 0.2 * c));
    }
  std::swap(rough[1], rough[size / 2]);
  const Ramp black(3 * size, 0);
  const std::vector<Planted> cases{
      {"whole ramps", [&](auto&, auto& k, auto&) { write(k, whole); }, users, ""},
      {"warm ramps", [&](auto&, auto& k, auto&) { write(k, file(warm)); }, warm, ""},
      {"nothing, on a monitor no host blanked", [&](auto&, auto&, auto&) {}, black, "virtual framebuffer", false,
       false},
      {"a link at the ramps' file",
       [&](auto&, auto& k, auto& o) { write(o / "ramps", whole), fs::create_symlink(o / "ramps", k); }, identity,
       "cannot be opened"},
      {"a link at the ramps' new file",
       [&](auto&, auto& k, auto& o) { write(o / "target", "mine"), fs::create_symlink(o / "target", k.string() + ".new"); },
       users, "", true, true, false},
      // A lock or a folder the host will not use: the privacy screen is refused, and the black
      // monitor a dead host left is lit all the same (no kept file is trusted there).
      {"a link at the lock",
       [&](auto&, auto& k, auto& o) { write(k, whole), fs::create_symlink(o / "made", k.string() + ".lock"); },
       identity, "the lock cannot be taken", false},
      {"a directory in place of the lock",
       [&](auto&, auto& k, auto&) { write(k, whole), fs::create_directory(k.string() + ".lock"); }, identity,
       "cannot be opened (Is a directory)", false},
      {"a state folder that is a link",
       [&](auto& f, auto& k, auto& o) { fs::remove(f), fs::create_symlink(o, f), write(k, whole); }, identity,
       "is not a folder of this user's own", false},
      {"a state folder of another user's",
       [&](auto& f, auto& k, auto&) {
         EXPECT_EQ(chown(f.c_str(), 65534, 65534), 0);
         write(k, whole);
       }, identity,
       "is not a folder of this user's own", false},
      {"a pipe at the ramps' file", [&](auto&, auto& k, auto&) { mkfifo(k.c_str(), 0600); }, identity,
       "is not a file"},
      {"another program's file", [&](auto&, auto& k, auto&) { write(k, "colour profile\n1 2 3\n"); }, identity,
       "not a whole file"},
      {"cut short", [&](auto&, auto& k, auto&) { write(k, whole.substr(0, whole.size() / 2)); }, identity,
       "not a whole file"},
      {"a value past 16 bits", [&](auto&, auto& k, auto&) { write(k, "covered monitors 1\n1 2\n0 70000\n0 1\n0 1\n"); },
       identity, "not a whole file"},
      {"a size past any ramp", [&](auto&, auto& k, auto&) { write(k, "covered monitors 1\n1 99999999\n"); }, identity,
       "not a whole file"},
      {"ramps of another size",
       [&](auto&, auto& k, auto&) { write(k, "covered monitors 1\n" + std::to_string(crtc) + " 2\n0 65535\n0 65535\n0 65535\n"); },
       identity, "nothing kept"},
      {"no CRTC of this server", [&](auto&, auto& k, auto&) { write(k, file(users, crtc + 1000)); }, identity,
       "nothing kept"},
      {"half a million monitors", [&](auto&, auto& k, auto&) { write(k, huge); }, identity, "not a whole file"},
      {"black ramps", [&](auto&, auto& k, auto&) { write(k, file(black)); }, identity, "no ramps it could have had"},
      {"near-black ramps", [&](auto&, auto& k, auto&) { write(k, file(nearBlack)); }, identity,
       "no ramps it could have had"},
      {"ramps that do not rise", [&](auto&, auto& k, auto&) { write(k, file(rough)); }, identity,
       "no ramps it could have had"},
      {"a step: black below full", [&](auto&, auto& k, auto&) { write(k, file(step)); }, identity,
       "no ramps it could have had"},
      {"ramps that peak at 3.2 %", [&](auto&, auto& k, auto&) { write(k, file(dim)); }, identity,
       "no ramps it could have had"},
      {"inverted ramps", [&](auto&, auto& k, auto&) { write(k, file(inverted)); }, identity,
       "no ramps it could have had"},
      // Flat ones leave one grey or white over the monitor, no picture.
      {"flat grey ramps", [&](auto&, auto& k, auto&) { write(k, file(Ramp(3 * size, 40000))); }, identity,
       "no ramps it could have had"},
      {"flat white ramps", [&](auto&, auto& k, auto&) { write(k, file(Ramp(3 * size, 65535))); }, identity,
       "no ramps it could have had"},
      {"a step: white above black", [&](auto&, auto& k, auto&) { write(k, file(white)); }, identity,
       "no ramps it could have had"},
      {"another display's file", [&](auto& f, auto&, auto&) { write(kept(f, ":" + std::to_string(4321)), whole); },
       identity, "nothing kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vztest::TempDir home, outside;
    const fs::path folder = home / "state";
    fs::create_directory(folder);
    c.plant(folder, kept(folder), outside.path());
    const auto before = snapshot(outside.path()), planted = snapshot(folder);
    const auto others = kept(folder, ":4321");
    if (c.blank) blacken(c.marked);
    else set(users);

    std::string why;
    auto blanking = platform::makeDesktop(x.name())->covers(folder.string(), &why);
    std::string notes = why;
    if (blanking)
      for (auto& n : blanking->takeNotes()) notes += n + "\n";
    EXPECT_EQ(bool(blanking), c.opens) << why;
    EXPECT_NE(notes.find(c.said), std::string::npos) << notes;
    EXPECT_EQ(ramps(), c.after);
    if (!blanking && c.after == identity) {
      EXPECT_NE(why.find("it has the identity ramp now"), std::string::npos) << why;
    }
    if (blanking) {
      // Covering writes the ramps and the lock, then takes them away.
      EXPECT_EQ(blanking->cover({{0, 0, 1 << 15, 1 << 15}}, &why), 1) << why;
      EXPECT_TRUE(vztest::blackRamps(ramps()));
      struct stat st {};
      EXPECT_EQ(lstat(kept(folder).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      blanking->uncover();
      EXPECT_EQ(ramps(), c.after);
      EXPECT_FALSE(fs::exists(kept(folder)));
    } else {
      EXPECT_EQ(snapshot(folder), planted) << "a refusal touches nothing: the ramps may be another host's";
    }
    blanking.reset();
    EXPECT_EQ(snapshot(outside.path()), before) << "nothing written outside the state folder";
    if (c.what == "another display's file") {
      EXPECT_TRUE(fs::exists(others));
    }
  }
  set(users);
}

// Every folder the host makes on the way to its state folder is owner-only whatever the umask,
// and so is the state folder, whatever it was. A folder above it that another user can write
// (as the umask left one) is refused by name and left as it was.
TEST_F(MonitorBlanking, FoldersAreOwnerOnlyAndAnOpenParentIsRefused) {
  vztest::TempDir home;
  // Links on the way, made by this user, lead where they point.
  fs::create_directories(home / "real" / "deep");
  fs::create_symlink("real/deep/..", home / "relative");
  fs::create_symlink(home / "real", home / "absolute");
  struct NoUmask {
    mode_t was = umask(0);
    ~NoUmask() { umask(was); }
  } none;
  fs::create_directory(home / "open");
  chmod((home / "open").c_str(), 0777);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  for (const fs::path& folder : {home / "open", home / "made" / "state", home / "relative" / "one",
                                 home / "absolute" / "two"}) {
    SCOPED_TRACE(folder.string());
    std::string why;
    auto blanking = platform::makeDesktop(x.name())->covers(folder.string(), &why);
    ASSERT_TRUE(blanking) << why;
    ASSERT_EQ(blanking->cover({{0, 0, 1 << 15, 1 << 15}}, &why), 1) << why;
    EXPECT_EQ(mode(folder), 0700u);
  }
  EXPECT_EQ(mode(home / "made"), 0700u);
  EXPECT_EQ(mode(home / "real" / "one"), 0700u);
  EXPECT_EQ(mode(home / "real" / "two"), 0700u);
  EXPECT_EQ(ramps(), users);

  const fs::path shared = home / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(mode(shared), 0777u);
  blacken();
  std::string why;
  EXPECT_FALSE(platform::makeDesktop(x.name())->covers((shared / "state").string(), &why));
  EXPECT_NE(why.find("the folder " + shared.string() + " can be changed by another user"), std::string::npos) << why;
  EXPECT_TRUE(fs::is_empty(shared));
  EXPECT_EQ(mode(shared), 0777u);
  EXPECT_EQ(ramps(), identity) << "a dead host's black monitor is lit all the same";

  // In a folder open to all but sticky, as /tmp, only root's and this user's links lead on.
  if (geteuid() != 0) return;
  const fs::path sticky = home / "sticky", planted = sticky / "link";
  fs::create_directory(sticky);
  chmod(sticky.c_str(), 01777);
  fs::create_symlink(home / "real", planted);
  ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
  blacken();
  EXPECT_FALSE(platform::makeDesktop(x.name())->covers((planted / "three").string(), &why));
  EXPECT_NE(why.find("the link " + planted.string() + " is not one to follow"), std::string::npos) << why;
  EXPECT_FALSE(fs::exists(home / "real" / "three"));
  EXPECT_EQ(ramps(), identity);
  set(users);
}

// Another user who may write the folder above the state folder swaps the state folder with a
// folder of its own and with a link, over and over, while hosts start on a monitor a dead host
// left black: no host writes or deletes anything there, and none leaves the monitor black.
TEST_F(MonitorBlanking, AStateFolderSwappedByAnotherUserIsNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  constexpr uid_t other = 65534;
  vztest::TempDir home, outside;
  const fs::path shared = home / "shared", folder = shared / "state", theirs = shared / "theirs",
                 link = shared / "link";
  fs::create_directory(shared);
  chmod(shared.c_str(), 0777);
  fs::create_directory(folder);
  std::ofstream(kept(folder)) << file(users);
  fs::create_directory(theirs);
  std::ofstream(kept(theirs)) << "theirs";
  std::ofstream(outside / "mine") << "mine";
  fs::create_symlink(outside.path(), link);
  for (const auto& p : {theirs, kept(theirs), outside.path(), outside / "mine"}) ASSERT_EQ(chown(p.c_str(), other, other), 0);
  ASSERT_EQ(lchown(link.c_str(), other, other), 0);
  // Every file with its owner, mode and content, wherever the swaps left it.
  auto files = [&] {
    std::multiset<std::string> out;
    for (const fs::path& top : {shared, outside.path()})
      for (auto& e : fs::recursive_directory_iterator(top)) {
        struct stat st {};
        lstat(e.path().c_str(), &st);
        std::ostringstream text;
        if (S_ISREG(st.st_mode)) text << std::ifstream(e.path()).rdbuf();
        out.insert(e.path().filename().string() + " " + std::to_string(st.st_uid) + " " +
                   std::to_string(st.st_mode) + " " + text.str());
      }
    return out;
  };
  const auto before = files();

  // The child makes system calls only: this process has threads.
  const char* const swaps[] = {folder.c_str(), theirs.c_str(), theirs.c_str(), link.c_str(), link.c_str()};
  const pid_t swapper = fork();
  if (swapper == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(other) != 0 || setuid(other) != 0) _exit(1);
    for (int i = 0;; i = i % 4 + 1) renameat2(AT_FDCWD, swaps[0], AT_FDCWD, swaps[i], RENAME_EXCHANGE);
  }
  ASSERT_GT(swapper, 0);
  for (int start = 0; start < 20; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    blacken();
    std::string why;
    auto blanking = platform::makeDesktop(x.name())->covers(folder.string(), &why);
    EXPECT_FALSE(blanking);
    EXPECT_NE(why.find("the folder " + shared.string() + " can be changed by another user"), std::string::npos) << why;
    EXPECT_FALSE(vztest::blackRamps(ramps())) << why;
    if (blanking && blanking->cover({{0, 0, 1 << 15, 1 << 15}}, &why) > 0) blanking->uncover();
  }
  kill(swapper, SIGKILL);
  int status = 0;
  waitpid(swapper, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper ran as the other user";
  EXPECT_EQ(files(), before);
  set(users);
}

// ":N.0" is the display ":N": a host started with either finds what the other kept.
TEST_F(MonitorBlanking, TheScreenNumberNamesTheSameDisplay) {
  vztest::TempDir folder;
  std::ofstream(kept(folder.path())) << file(users);
  blacken();
  std::string why;
  auto blanking = platform::makeDesktop(x.name() + ".0")->covers(folder.path().string(), &why);
  ASSERT_TRUE(blanking) << why;
  EXPECT_EQ(blanking->restoredAtOpen(), 1);
  EXPECT_EQ(ramps(), users);
}

// A second host, with a state folder of its own and the display named otherwise, neither covers
// nor un-blanks what the first covers, nor takes its ramps; once the first is done it may cover.
TEST_F(MonitorBlanking, OneHostAtATimeCoversADisplay) {
  vztest::TempDir first, second;
  std::string why;
  auto one = platform::makeDesktop(x.name())->covers(first.path().string(), &why);
  ASSERT_TRUE(one) << why;
  ASSERT_EQ(one->cover({{0, 0, 1 << 15, 1 << 15}}, &why), 1) << why;
  for (const auto& folder : {first.path(), second.path()}) {
    auto two = platform::makeDesktop(x.name() + ".0")->covers(folder.string(), &why);
    ASSERT_TRUE(two) << why;
    EXPECT_EQ(two->restoredAtOpen(), 0);
    EXPECT_EQ(two->cover({{0, 0, 1 << 15, 1 << 15}}, &why), -1);
    EXPECT_EQ(why, "another host covers the monitors of this display");
    EXPECT_TRUE(vztest::blackRamps(ramps()));
    two.reset();
    EXPECT_TRUE(vztest::blackRamps(ramps()));
    EXPECT_TRUE(fs::exists(kept(first.path())));
  }
  auto two = platform::makeDesktop(x.name())->covers(second.path().string(), &why);
  one->uncover();
  EXPECT_EQ(ramps(), users);
  EXPECT_EQ(two->cover({{0, 0, 1 << 15, 1 << 15}}, &why), 1) << why;
  two.reset();
  EXPECT_EQ(ramps(), users);
}

// Xwayland's ramps never reach the monitors; Debian 12's has no extension of its own name, and is
// refused for what it is all the same.
TEST(MonitorBlankingOnXwayland, IsRefusedForWhatItIs) {
  vztest::WaylandDesktop desktop(vztest::Env{{"XWAYLAND", "1"}});
  VZ_NEED_DESKTOP(desktop);
  std::string display, authority;
  for (auto& [name, value] : desktop.env()) {
    if (name == "DISPLAY") display = value;
    if (name == "XAUTHORITY") authority = value;
  }
  ASSERT_FALSE(display.empty());
  const char* was = std::getenv("XAUTHORITY");
  const std::string before = was ? was : "";
  setenv("XAUTHORITY", authority.c_str(), 1);
  vztest::TempDir folder;
  std::string why;
  EXPECT_FALSE(platform::makeDesktop(display)->covers(folder.path().string(), &why));
  EXPECT_EQ(why, "the X server is Xwayland, whose gamma ramps never reach the monitors");
  if (was) setenv("XAUTHORITY", before.c_str(), 1);
  else unsetenv("XAUTHORITY");
}

}  // namespace
}  // namespace monitor_blanking_test
