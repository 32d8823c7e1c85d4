// A whole install in processes: a copy of build N runs from a bundle in a temporary
// folder, finds build N+1 on a loopback feed, replaces itself, quits, and the new copy
// starts once the old process has ended.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/app/update/UpdateTestKit.h"
#include "tests/support/Process.h"

using namespace vztest;

namespace {

// Runs `program` with `args` and exactly `env`, its output into `log`; the exit status,
// or -1 when it did not end within 30 seconds.
int run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
        const fs::path& log) {
  std::vector<std::string> argv{"env", "-i"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, {}, log.string());
  return p.wait(std::chrono::seconds(30)).value_or(-1);
}

class UpdateProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t.path() / "tmp");
    installRunningCopy();
  }
  // Build 57, with this test's stand-in application as the bundle's executable.
  void installRunningCopy() {
    fs::remove_all(running());
    makeBundle(running(), "57", nullptr);
    fs::copy_file(VZ_TOOL_update_app, running() / "bin/vuzorud", fs::copy_options::overwrite_existing);
  }
  fs::path running() const { return t.path() / "apps/Vuzorud"; }
  fs::path log() const { return t.path() / "out.log"; }
  std::vector<std::string> environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + t.path().string(), "TMPDIR=" + (t.path() / "tmp").string(),
                                 "VUZORUD_UPDATE_URL=" + feed.server.url(),
                                 "VUZORUD_UPDATE_KEY=" + feed.manifestKey.publicBase64(),
                                 "VZ_TEST_PUBLISHER_KEY=" + publisher.publicBase64()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  // Offers build 58, whose executable notes how it was started beside the bundle.
  void offerNextBuild() {
    const fs::path stage = t.path() / "stage";
    fs::remove_all(stage);
    makeBundle(stage / "Vuzorud", "58", &publisher, kIdentifier,
               "#!/bin/sh\n" + kNoteLaunch + "echo the new copy runs\n");
    feed.publish(packTar(stage), 58);
  }

  TempDir t;
  TestFeed feed;
  SigningKey publisher;
};

}  // namespace

TEST_F(UpdateProcess, ReplacesBuildNByNPlusOneAndRelaunches) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string relaunch;
  } cases[] = {
      // Idle with the client window closed: the loop installs and the new copy stays quiet.
      {"idle", {}, "relaunch:quiet"},
      // The user's install while a session runs and the window is open: the new copy shows
      // its window, even though this copy was itself started quietly.
      {"user install", {"VZ_TEST_WINDOW=1", "VZ_TEST_BUSY=1", "VZ_TEST_INSTALL_NOW=1", "VUZORUD_RELAUNCH=quiet"},
       "relaunch:unset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installRunningCopy();  // the previous case's install replaced it
    fs::remove(t.path() / "apps/launched");
    fs::remove(log());
    offerNextBuild();

    ASSERT_EQ(run((running() / "bin/vuzorud").string(), {"--host-only", "two words"}, environment(c.env), log()), 0)
        << readFile(log());
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(t.path() / "apps/launched"); })) << readFile(log());
    EXPECT_EQ(readFile(t.path() / "apps/launched"), "args:--host-only two words\n" + c.relaunch + "\n");
    EXPECT_EQ(zuzoze::AppBundle::readInfo(running())->build, "58");
    EXPECT_TRUE(fs::is_empty(t.path() / "tmp"));
    for (const auto& e : fs::directory_iterator(t.path() / "apps"))
      EXPECT_NE(e.path().filename().string().rfind(".vuzorud-update-", 0), 0u) << "work folder left: " << e.path();

    ASSERT_TRUE(pumpUntil([&] { return readFile(log()).find("the new copy runs") != std::string::npos; }));
    const std::string out = readFile(log());
    for (const char* line : {"update: 1.58 (build 58) is available; this is build 57\n",
                             "update: installing 1.58 (build 58)\n", "update: installed; starting 1.58\n"})
      EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  }
}

TEST_F(UpdateProcess, ReadOnlyFolderIsRefusedBeforeDownloading) {
  offerNextBuild();
  std::string program = (running() / "bin/vuzorud").string();
  std::vector<std::string> args;
  if (geteuid() == 0) {
    // Root may change any folder it can write to: mount it read-only in a namespace of its own.
    args = {"--mount", "--propagation", "private", "sh", "-c",
            "mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\" && shift && exec \"$@\"", "sh",
            (t.path() / "apps").string(), program};
    program = "/usr/bin/unshare";
  } else {
    fs::permissions(t.path() / "apps", fs::perms::owner_write, fs::perm_options::remove);
  }
  const int status = run(program, args, environment({}), log());
  fs::permissions(t.path() / "apps", fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(status, 3) << readFile(log());
  EXPECT_NE(readFile(log()).find("problem: Kuv Plim cannot update itself in \u201c" +
                                 fs::canonical(t.path() / "apps").string() +
                                 "\u201d: that folder cannot be changed by you. Move Kuv Plim to a folder you can "
                                 "change, or install the new version by hand.\n"),
            std::string::npos)
      << readFile(log());
  EXPECT_EQ(feed.downloads(), 0u);
  EXPECT_EQ(zuzoze::AppBundle::readInfo(running())->build, "57");
}
