// The blanked monitors' ramps and what the host keeps of them, on a private Xorg whose CRTC
// keeps gamma ramps: what a state folder holds (planted links, a directory for the lock,
// damaged, huge, black or another display's ramps) never blacks the monitor for good, never
// un-blanks another host's monitor and never has a file written outside the folder; and one
// host at a time covers a display, whatever state folder the other has.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "platform/MonitorBlanking.h"
#include "tests/e2e/wayland/WaylandDesktop.h"
#include "tests/support/DummyXorg.h"
#include "tests/support/TempDir.h"
#include "tests/support/XClient.h"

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
  enum { users, identity, black } after;  // the monitor once the host has opened
  std::string said;                       // in the reason (when it cannot open) or a note
  bool opens = true;
  bool marked = true;  // a host blanked the monitor (else it was black from the start)
  bool blank = true;   // the monitor is black when the host starts
};

TEST_F(MonitorBlanking, WhatAStateFolderHoldsNeverLeavesTheMonitorBlackNorWritesOutsideIt) {
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  const std::string whole = file(users);
  std::string huge = "covered monitors 1\n";
  for (int i = 0; huge.size() < (7u << 20); ++i) huge += std::to_string(100000 + i) + " 1\n0\n0\n0\n";
  Ramp nearBlack(3 * size), rough = users;
  for (int i = 0; i < 3 * size; ++i) nearBlack[i] = static_cast<unsigned short>((i % size) * 4);
  std::swap(rough[1], rough[size / 2]);
  const std::vector<Planted> cases{
      {"whole ramps", [&](auto&, auto& k, auto&) { write(k, whole); }, Planted::users, ""},
      {"nothing, on a monitor no host blanked", [&](auto&, auto&, auto&) {}, Planted::black, "virtual framebuffer",
       false, false},
      {"a link at the ramps' file",
       [&](auto&, auto& k, auto& o) { write(o / "ramps", whole), fs::create_symlink(o / "ramps", k); },
       Planted::identity, "cannot be read"},
      {"a link at the ramps' new file",
       [&](auto&, auto& k, auto& o) { write(o / "target", "mine"), fs::create_symlink(o / "target", k.string() + ".new"); },
       Planted::users, "", true, true, false},
      {"a link at the lock", [&](auto&, auto& k, auto& o) { fs::create_symlink(o / "made", k.string() + ".lock"); },
       Planted::users, "cannot be taken", false, true, false},
      {"a directory in place of the lock",
       [&](auto&, auto& k, auto&) { write(k, whole), fs::create_directory(k.string() + ".lock"); }, Planted::black,
       "cannot be taken (Is a directory)", false},
      {"a state folder that is a link",
       [&](auto& f, auto& k, auto& o) { fs::remove(f), fs::create_symlink(o, f), write(k, whole); }, Planted::black,
       "is not a folder of this user's own", false},
      {"a pipe at the ramps' file", [&](auto&, auto& k, auto&) { mkfifo(k.c_str(), 0600); }, Planted::identity,
       "is not a file"},
      {"another program's file", [&](auto&, auto& k, auto&) { write(k, "colour profile\n1 2 3\n"); }, Planted::identity,
       "not a whole file"},
      {"cut short", [&](auto&, auto& k, auto&) { write(k, whole.substr(0, whole.size() / 2)); }, Planted::identity,
       "not a whole file"},
      {"a value past 16 bits", [&](auto&, auto& k, auto&) { write(k, "covered monitors 1\n1 2\n0 70000\n0 1\n0 1\n"); },
       Planted::identity, "not a whole file"},
      {"a size past any ramp", [&](auto&, auto& k, auto&) { write(k, "covered monitors 1\n1 99999999\n"); },
       Planted::identity, "not a whole file"},
      {"ramps of another size",
       [&](auto&, auto& k, auto&) { write(k, "covered monitors 1\n" + std::to_string(crtc) + " 2\n0 65535\n0 65535\n0 65535\n"); },
       Planted::identity, "nothing kept"},
      {"no CRTC of this server", [&](auto&, auto& k, auto&) { write(k, file(users, crtc + 1000)); }, Planted::identity,
       "nothing kept"},
      {"half a million monitors", [&](auto&, auto& k, auto&) { write(k, huge); }, Planted::identity, "not a whole file"},
      {"black ramps", [&](auto&, auto& k, auto&) { write(k, file(Ramp(3 * size, 0))); }, Planted::identity,
       "no ramps it could have had"},
      {"near-black ramps", [&](auto&, auto& k, auto&) { write(k, file(nearBlack)); }, Planted::identity,
       "no ramps it could have had"},
      {"ramps that do not rise", [&](auto&, auto& k, auto&) { write(k, file(rough)); }, Planted::identity,
       "no ramps it could have had"},
      {"another display's file", [&](auto& f, auto&, auto&) { write(kept(f, ":" + std::to_string(4321)), whole); },
       Planted::identity, "nothing kept"},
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
    auto blanking = platform::MonitorBlanking::open(x.name(), folder.string(), &why);
    std::string notes = why;
    if (blanking)
      for (auto& n : blanking->takeNotes()) notes += n + "\n";
    EXPECT_EQ(bool(blanking), c.opens) << why;
    EXPECT_NE(notes.find(c.said), std::string::npos) << notes;
    const Ramp after = c.after == Planted::users ? users : c.after == Planted::identity ? identity : Ramp(3 * size, 0);
    EXPECT_EQ(ramps(), after);
    if (blanking) {
      // Covering writes the ramps and the lock, then takes them away.
      EXPECT_EQ(blanking->cover({{0, 0, 1 << 15, 1 << 15}}, &why), 1) << why;
      EXPECT_TRUE(vztest::blackRamps(ramps()));
      struct stat st {};
      EXPECT_EQ(lstat(kept(folder).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      blanking->uncover();
      EXPECT_EQ(ramps(), after);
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

// The folder is made owner-only, whatever it was and whatever the umask.
TEST_F(MonitorBlanking, TheStateFolderIsOwnerOnly) {
  vztest::TempDir home;
  struct NoUmask {
    mode_t was = umask(0);
    ~NoUmask() { umask(was); }
  } none;
  fs::create_directory(home / "open");
  chmod((home / "open").c_str(), 0777);
  for (const fs::path& folder : {home / "open", home / "made" / "state"}) {
    SCOPED_TRACE(folder.string());
    std::string why;
    auto blanking = platform::MonitorBlanking::open(x.name(), folder.string(), &why);
    ASSERT_TRUE(blanking) << why;
    ASSERT_EQ(blanking->cover({{0, 0, 1 << 15, 1 << 15}}, &why), 1) << why;
    struct stat st {};
    EXPECT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(ramps(), users);
}

// ":N.0" is the display ":N": a host started with either finds what the other kept.
TEST_F(MonitorBlanking, TheScreenNumberNamesTheSameDisplay) {
  vztest::TempDir folder;
  std::ofstream(kept(folder.path())) << file(users);
  blacken();
  std::string why;
  auto blanking = platform::MonitorBlanking::open(x.name() + ".0", folder.path().string(), &why);
  ASSERT_TRUE(blanking) << why;
  EXPECT_EQ(blanking->restoredAtOpen(), 1);
  EXPECT_EQ(ramps(), users);
}

// A second host, with a state folder of its own and the display named otherwise, neither covers
// nor un-blanks what the first covers, nor takes its ramps; once the first is done it may cover.
TEST_F(MonitorBlanking, OneHostAtATimeCoversADisplay) {
  vztest::TempDir first, second;
  std::string why;
  auto one = platform::MonitorBlanking::open(x.name(), first.path().string(), &why);
  ASSERT_TRUE(one) << why;
  ASSERT_EQ(one->cover({{0, 0, 1 << 15, 1 << 15}}, &why), 1) << why;
  for (const auto& folder : {first.path(), second.path()}) {
    auto two = platform::MonitorBlanking::open(x.name() + ".0", folder.string(), &why);
    ASSERT_TRUE(two) << why;
    EXPECT_EQ(two->restoredAtOpen(), 0);
    EXPECT_EQ(two->cover({{0, 0, 1 << 15, 1 << 15}}, &why), -1);
    EXPECT_EQ(why, "another host covers the monitors of this display");
    EXPECT_TRUE(vztest::blackRamps(ramps()));
    two.reset();
    EXPECT_TRUE(vztest::blackRamps(ramps()));
    EXPECT_TRUE(fs::exists(kept(first.path())));
  }
  auto two = platform::MonitorBlanking::open(x.name(), second.path().string(), &why);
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
  EXPECT_FALSE(platform::MonitorBlanking::open(display, folder.path().string(), &why));
  EXPECT_EQ(why, "the X server is Xwayland, whose gamma ramps never reach the monitors");
  if (was) setenv("XAUTHORITY", before.c_str(), 1);
  else unsetenv("XAUTHORITY");
}

}  // namespace
}  // namespace monitor_blanking_test
