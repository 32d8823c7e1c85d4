// Unpacking release archives safely, the publisher signature of a bundle, replacing the
// running copy (and every refusal leaving it as it was), and the relaunch script.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QThread>
#include <fstream>

#include "app/update/BundleArchive.h"
#include "platform/Process.h"
#include "tests/app/update/UpdateTestKit.h"

using namespace vztest;
using vzupdate::Updater;

extern char** environ;

namespace {

struct Entry {
  std::string path;
  char type = 'f';  // f file, d folder, l symbolic link, h hard link, p named pipe
  std::string data;  // file content, or the link's target
};

// A tar archive written entry by entry, so it can hold what tar would never write.
std::string makeTar(const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, 0755);
    switch (e.type) {
      case 'd': archive_entry_set_filetype(entry, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case 'p': archive_entry_set_filetype(entry, AE_IFIFO); break;
      default:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, entry);
    if (e.type == 'f') archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// The description of what `f` throws.
template <class F>
std::string failureOf(F&& f) {
  try {
    f();
  } catch (const Updater::Failure& e) {
    return e.description();
  } catch (const Updater::Postponed&) {
    return "postponed";
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

std::vector<fs::path> workFolders(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(".vuzorud-update-", 0) == 0) out.push_back(e.path());
  return out;
}

}  // namespace

TEST(BundleArchive, UnpacksFoldersFilesAndLinksInside) {
  TempDir t;
  writeFile(t.path() / "a.tar", makeTar({{"./", 'd'},
                                         {"./App/", 'd'},
                                         {"./App/bin/run", 'f', "#!/bin/sh\n"},
                                         {"./App/lib/libx.so.1.0", 'f', "lib"},
                                         {"./App/lib/libx.so.1", 'l', "libx.so.1.0"},
                                         {"./App/lib/same", 'h', "App/lib/libx.so.1.0"}}));
  fs::create_directory(t.path() / "out");
  vzupdate::BundleArchive::unpack(t.path() / "a.tar", t.path() / "out");
  EXPECT_EQ(readFile(t.path() / "out/App/lib/libx.so.1"), "lib");
  EXPECT_EQ(readFile(t.path() / "out/App/lib/same"), "lib");
  EXPECT_NE(fs::status(t.path() / "out/App/bin/run").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(BundleArchive, RefusesWhatLeavesTheFolder) {
  const std::vector<std::vector<Entry>> refused = {
      {{"../evil", 'f', "x"}},
      {{"App/../../evil", 'f', "x"}},
      {{"/tmp/evil-absolute", 'f', "x"}},
      {{"App/link", 'l', "/etc/passwd"}},
      {{"App/link", 'l', "../../evil"}},
      {{"App/up", 'l', ".."}, {"App/link", 'l', "up/../evil"}},  // through another link
      {{"App/link", 'l', "."}, {"App/link/evil", 'f', "x"}},      // writing through a link
      {{"App/hard", 'h', "../evil"}},
      {{"App/pipe", 'p'}},
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    TempDir t;
    writeFile(t.path() / "a.tar", makeTar(refused[i]));
    fs::create_directories(t.path() / "in/out");
    EXPECT_THROW(vzupdate::BundleArchive::unpack(t.path() / "a.tar", t.path() / "in/out"), vzupdate::BundleArchive::Error)
        << "case " << i;
    EXPECT_FALSE(fs::exists(t.path() / "in/evil")) << "case " << i;
    EXPECT_FALSE(fs::exists(t.path() / "evil")) << "case " << i;
  }
  EXPECT_FALSE(fs::exists("/tmp/evil-absolute"));
}

TEST(BundleSignatureCheck, AnyChangeToTheFilesBreaksIt) {
  const SigningKey publisher, other;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string expected;
  };
  const std::string notSigned =
      "The update is not signed as this copy of Kuv Plim is (its files are not those its publisher signed).";
  const std::string unreadable = "The update's signature could not be read.";
  const std::string unsignedUpdate = "The update is not signed as this copy of Kuv Plim is (it carries no signature).";
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, ""},
      {"file changed", [](const fs::path& b) { writeFile(b / "lib/libvz.so.1.0", "evil"); }, notSigned},
      {"file added", [](const fs::path& b) { writeFile(b / "lib/extra.so", ""); }, notSigned},
      {"folder added", [](const fs::path& b) { fs::create_directory(b / "plugins"); }, notSigned},
      {"execute bit", [](const fs::path& b) { fs::permissions(b / "bin/vuzorud", fs::perms::owner_exec, fs::perm_options::remove); }, notSigned},
      {"link retargeted", [](const fs::path& b) { fs::remove(b / "lib/libvz.so.1"), fs::create_symlink("../bin/vuzorud", b / "lib/libvz.so.1"); }, notSigned},
      {"other publisher", [&](const fs::path& b) { vzupdate::BundleSignature::sign(b, other.sk); }, notSigned},
      {"no signature", [](const fs::path& b) { fs::remove(b / "bundle-signature"); }, unsignedUpdate},
      {"garbage signature", [](const fs::path& b) { writeFile(b / "bundle-signature", "not base64\n"); }, unreadable},
      {"link outside", [](const fs::path& b) { fs::create_symlink("../../elsewhere", b / "lib/out"); }, unreadable},
  };
  for (const auto& c : cases) {
    TempDir t;
    makeBundle(t.path() / "App", "58", &publisher);
    c.change(t.path() / "App");
    EXPECT_EQ(failureOf([&] { Updater::checkSignature(t.path() / "App", publisher.publicBase64()); }), c.expected) << c.name;
  }
  TempDir t;
  makeBundle(t.path() / "App", "58", &publisher);
  EXPECT_EQ(failureOf([&] { Updater::checkSignature(t.path() / "App", ""); }),
            "This copy of Kuv Plim is not signed by a team, so an update cannot be checked against it.");
}

// The running copy (build 57) in "apps", the feed, and what an install leaves behind.
class Replace : public ::testing::Test {
 protected:
  void SetUp() override { makeBundle(running(), "57", nullptr); }
  fs::path running() const { return temp.folder.path() / "apps/Vuzorud"; }
  fs::path staged(const std::string& name) const { return temp.folder.path() / "stage" / name; }

  std::string replace(const std::string& archive, std::int64_t build = 58, bool proceed = true) {
    const auto offer = feed.publish(archive, build);
    try {
      work = Updater::replaceBundle(offer, feed.feed(), [&] { return proceed; }, running(), publisher.publicBase64());
    } catch (...) {
      return failureOf([] { throw; });
    }
    return "";
  }
  // A refusal leaves the running copy, no work folder and no download folder.
  void expectUntouched(const std::string& context) {
    EXPECT_EQ(zuzoze::AppBundle::readInfo(running())->build, "57") << context;
    EXPECT_EQ(workFolders(running().parent_path()).size(), 0u) << context;
    EXPECT_TRUE(fs::is_empty(temp.tmp())) << context;
  }

  TempDirectory temp;
  TestFeed feed;
  SigningKey publisher;
  fs::path work;
};

TEST_F(Replace, SwapsInTheNewBuildAndKeepsThePreviousAside) {
  makeBundle(staged("Vuzorud"), "58", &publisher);
  writeFile(staged("README"), "other items are ignored");
  EXPECT_EQ(replace(packTar(temp.folder.path() / "stage")), "");
  EXPECT_EQ(zuzoze::AppBundle::readInfo(running())->build, "58");
  EXPECT_EQ(work.parent_path(), fs::canonical(running().parent_path()));
  EXPECT_EQ(zuzoze::AppBundle::readInfo(work / "previous")->build, "57");
  EXPECT_TRUE(fs::is_empty(temp.tmp())) << "the download folder is gone";
  EXPECT_NO_THROW(Updater::checkSignature(running(), publisher.publicBase64()));
}

TEST_F(Replace, RefusalsLeaveTheRunningCopy) {
  const SigningKey stranger;
  struct Case {
    const char* name;
    std::function<void(const fs::path& stage)> build;
    std::string expected;
  };
  const Case cases[] = {
      {"two apps",
       [&](const fs::path& s) { makeBundle(s / "A", "58", &publisher), makeBundle(s / "B", "58", &publisher); },
       "The update does not hold one app."},
      {"app in a sub-folder only", [&](const fs::path& s) { makeBundle(s / "sub/Vuzorud", "58", &publisher); },
       "The update does not hold one app."},
      {"another app", [&](const fs::path& s) { makeBundle(s / "Vuzorud", "58", &publisher, "org.example.other"); },
       "The update is not Kuv Plim."},
      {"one build lower", [&](const fs::path& s) { makeBundle(s / "Vuzorud", "57", &publisher); },
       "The update is not the build its description names."},
      {"unsigned", [&](const fs::path& s) { makeBundle(s / "Vuzorud", "58", nullptr); },
       "The update is not signed as this copy of Kuv Plim is (it carries no signature)."},
      {"another publisher", [&](const fs::path& s) { makeBundle(s / "Vuzorud", "58", &stranger); },
       "The update is not signed as this copy of Kuv Plim is (its files are not those its publisher signed)."},
  };
  for (const auto& c : cases) {
    const fs::path stage = temp.folder.path() / c.name;
    fs::create_directories(stage);
    c.build(stage);
    EXPECT_EQ(replace(packTar(stage)), c.expected) << c.name;
    expectUntouched(c.name);
  }
  EXPECT_EQ(replace("this is not an archive"), "The update could not be unpacked.");
  expectUntouched("not an archive");
  EXPECT_EQ(replace(makeTar({{"../evil", 'f', "x"}})), "The update could not be unpacked.");
  expectUntouched("leaving entry");
}

TEST_F(Replace, PostponedWhenTheProceedTestSaysNo) {
  makeBundle(staged("Vuzorud"), "58", &publisher);
  EXPECT_EQ(replace(packTar(temp.folder.path() / "stage"), 58, false), "postponed");
  expectUntouched("postponed");
}

TEST_F(Replace, RefusedBeforeDownloadingWhenNoBundleOrFolderCannotChange) {
  makeBundle(staged("Vuzorud"), "58", &publisher);
  const auto offer = feed.publish(packTar(temp.folder.path() / "stage"), 58);
  TempDir plain;
  EXPECT_EQ(failureOf([&] { Updater::replaceBundle(offer, feed.feed(), [] { return true; }, plain.path(), ""); }),
            "This copy of Kuv Plim is not an app that can be updated.");
  if (geteuid() == 0) GTEST_SKIP() << "root may change any folder; the process test covers a read-only mount";
  fs::permissions(running().parent_path(), fs::perms::owner_write, fs::perm_options::remove);
  const std::string text = failureOf(
      [&] { Updater::replaceBundle(offer, feed.feed(), [] { return true; }, running(), publisher.publicBase64()); });
  fs::permissions(running().parent_path(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(text, "Kuv Plim cannot update itself in \u201c" + fs::canonical(running().parent_path()).string() +
                      "\u201d: that folder cannot be changed by you. Move Kuv Plim to a folder you can change, or "
                      "install the new version by hand.");
  EXPECT_EQ(feed.downloads(), 0u);
}

TEST(Relaunch, PlanCarriesEveryValueAsAnArgument) {
  Updater::RelaunchContext c{4242, {"--host-only", "two words"}, std::nullopt, "/var/log/vz.log",
                             {"HOME=/root", "VUZORUD_RELAUNCH=quiet", "PATH=/bin"}};
  const auto quiet = Updater::relaunchPlan("/apps/.w", false, "/apps/Vuzorud", c);
  EXPECT_EQ(quiet.program, "/bin/sh");
  ASSERT_EQ(quiet.arguments.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(quiet.arguments.begin() + 2, quiet.arguments.end()),
            (std::vector<std::string>{"sh", "4242", "/apps/.w", "", "/var/log/vz.log", "/apps/Vuzorud/bin/vuzorud",
                                      "--host-only", "two words"}));
  EXPECT_EQ(quiet.environment, (std::vector<std::string>{"HOME=/root", "PATH=/bin", "VUZORUD_RELAUNCH=quiet"}));

  c.arguments.clear();
  const auto shown = Updater::relaunchPlan("/apps/.w", true, "/apps/Vuzorud", c);
  EXPECT_EQ(shown.arguments.back(), "/apps/Vuzorud/bin/vuzorud");
  EXPECT_EQ(shown.environment, (std::vector<std::string>{"HOME=/root", "PATH=/bin"}));
}

// The toolkit is handed fewer arguments than the process got (the application keeps its
// --display and --name from it; this test's runner keeps its own flags): the relaunch takes them all.
TEST(Relaunch, ContextKeepsTheArgumentsTheToolkitWasNotHanded) {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> started;
  for (std::string arg; std::getline(cmdline, arg, '\0');) started.push_back(arg);
  ASSERT_FALSE(started.empty());
  started.erase(started.begin());
  EXPECT_EQ(Updater::RelaunchContext::current().arguments, started);
}

TEST(Relaunch, ScriptWaitsRemovesTheWorkFolderAndStartsTheNewCopy) {
  TempDir t;
  const fs::path bundle = t.path() / "Vuzorud";
  makeBundle(bundle, "58", nullptr, kIdentifier,
             "#!/bin/sh\n" + kNoteLaunch + "echo to-output; echo to-errors >&2\n");
  fs::create_directories(t.path() / ".work/previous");
  writeFile(t.path() / "out.log", "before\n");

  // The "old process": a child of the test, reaped once it ends.
  pid_t old = 0;
  const char* sleepArgs[] = {"sleep", "0.5", nullptr};
  ASSERT_EQ(posix_spawnp(&old, "sleep", nullptr, nullptr, const_cast<char**>(sleepArgs), environ), 0);
  Updater::RelaunchContext c{old, {"a b", "$(touch x)"}, (t.path() / "out.log").string(), (t.path() / "out.log").string(),
                             {"PATH=/usr/bin:/bin"}};
  const auto plan = Updater::relaunchPlan(t.path() / ".work", false, bundle, c);
  platform::startDetached(plan.program, plan.arguments, plan.environment);
  QThread::msleep(200);
  EXPECT_FALSE(fs::exists(t.path() / "launched")) << "started before the old process ended";
  EXPECT_TRUE(fs::exists(t.path() / ".work"));
  waitpid(old, nullptr, 0);

  ASSERT_TRUE(pumpUntil([&] { return fs::exists(t.path() / "launched") && readFile(t.path() / "out.log").size() > 7; }));
  EXPECT_EQ(readFile(t.path() / "launched"), "args:a b $(touch x)\nrelaunch:quiet\n");
  EXPECT_FALSE(fs::exists(t.path() / ".work"));
  ASSERT_TRUE(pumpUntil([&] { return readFile(t.path() / "out.log").find("to-errors") != std::string::npos; }));
  EXPECT_EQ(readFile(t.path() / "out.log").rfind("before\nto-output\n", 0), 0u);
}
