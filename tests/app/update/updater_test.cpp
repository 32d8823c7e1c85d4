// The updater's loop, checks, idle test and installs, on a manual clock against a
// loopback feed. Successful installs start a process and are left to the process test.
#include <gtest/gtest.h>

#include "tests/app/update/UpdateTestKit.h"

using namespace vztest;
using namespace std::chrono_literals;
using vzupdate::Updater;

namespace {

class UpdaterLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto v : {"VUZORUD_UPDATE_URL", "VUZORUD_UPDATE_KEY", "VUZORUD_UPDATE_CHANNEL"}) unsetenv(v);
    setenv("VUZORUD_UPDATE_KEY", feed.manifestKey.publicBase64().c_str(), 1);
    shell.service = feed.server.url();
    makeBundle(running(), "57", nullptr);
  }
  void TearDown() override { unsetenv("VUZORUD_UPDATE_KEY"); }

  fs::path running() const { return temp.folder.path() / "apps/Vuzorud"; }
  // Each updater gets a clock of its own.
  std::unique_ptr<Updater> make() {
    clock = std::make_shared<ManualClock>();
    auto u = std::make_unique<Updater>(&shell, vzupdate::UpdaterOptions{publisher.publicBase64(), running(),
                                                                         zuzoze::UpdateFeed::platformKey(), clock});
    return u;
  }
  // Starts the loop and runs it until it waits (after its first pass).
  std::unique_ptr<Updater> started() {
    auto u = make();
    u->start();
    EXPECT_TRUE(pumpUntil([&] { return clock->waiting(); }));
    return u;
  }
  // Lets one wait end and runs the loop until the next one.
  void pass(std::chrono::seconds step = 60s) {
    clock->fire(step);
    ASSERT_TRUE(pumpUntil([&] { return clock->waiting(); }));
  }
  std::string archive(const std::string& build, const SigningKey* signer) {
    const fs::path stage = temp.folder.path() / ("stage" + build);
    makeBundle(stage / "Vuzorud", build, signer);
    return packTar(stage);
  }

  TempDirectory temp;
  TestFeed feed;
  SigningKey publisher;
  FakeShell shell;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

}  // namespace

TEST_F(UpdaterLoop, ChecksAtOnceThenOnlyWhenSixHoursHavePassed) {
  feed.publish(archive("57", &publisher), 57);  // nothing newer
  auto u = started();
  EXPECT_EQ(feed.manifestFetches(), 1u);
  EXPECT_EQ(clock->lastWait, 60s);
  EXPECT_EQ(u->offer(), std::nullopt);

  pass(60s);
  pass(21539s);  // 21,599 s after the check
  EXPECT_EQ(feed.manifestFetches(), 1u);
  pass(1s);  // 21,600 s
  EXPECT_EQ(feed.manifestFetches(), 2u);
  pass(-3600s);  // the clock was set back
  EXPECT_EQ(feed.manifestFetches(), 3u);
  EXPECT_TRUE(shell.lines.empty());
}

TEST_F(UpdaterLoop, OffersAreNewsOnlyWhenTheyChange) {
  shell.facts.clientWindowOpen = true;  // not idle: nothing is installed
  feed.publish(archive("58", &publisher), 58);
  auto u = started();
  ASSERT_TRUE(u->offer());
  EXPECT_EQ(u->offer()->build, 58);
  EXPECT_EQ(shell.lines, (std::vector<std::string>{"update: 1.58 (build 58) is available; this is build 57"}));

  pass(21600s);  // the same offer again: nothing logged
  EXPECT_EQ(feed.manifestFetches(), 2u);
  EXPECT_EQ(shell.lines.size(), 1u);

  feed.server.put(feed.root + "manifest.sig", HttpFileServer::Answer{503, ""});
  pass(21600s);
  EXPECT_EQ(shell.lines.back(), "update: check failed: The update server answered 503.");
  EXPECT_TRUE(u->offer()) << "a failed check keeps the offer";

  feed.publish(archive("57", &publisher), 57);
  pass(21600s);
  EXPECT_EQ(u->offer(), std::nullopt);
  EXPECT_EQ(feed.downloads(), 0u);
  EXPECT_FALSE(u->installing());
}

TEST_F(UpdaterLoop, EachUseOfTheApplicationBlocksTheAutomaticInstall) {
  feed.publish(archive("58", &publisher), 58);
  const std::pair<const char*, std::function<void(vzupdate::IdleFacts&)>> blockers[] = {
      {"host session", [](auto& f) { f.hostSession = true; }},
      {"link session", [](auto& f) { f.linkSessionCount = 1; }},
      {"pairing request", [](auto& f) { f.pairRequests = true; }},
      {"pairing window", [](auto& f) { f.pairingWindow = true; }},
      {"client window", [](auto& f) { f.clientWindowOpen = true; }},
      {"stowed session", [](auto& f) { f.sessionStowed = true; }},
  };
  for (const auto& [name, block] : blockers) {
    shell.facts = {};
    block(shell.facts);
    auto u = started();
    pass(60s);
    EXPECT_TRUE(u->offer()) << name;
    EXPECT_FALSE(u->installing()) << name;
    EXPECT_EQ(feed.downloads(), 0u) << name;
  }
}

TEST_F(UpdaterLoop, FailedInstallIsReportedAndNotRetriedEveryMinute) {
  shell.facts.clientWindowOpen = true;
  feed.publish(archive("58", nullptr), 58);  // not signed by the publisher
  auto u = started();
  ASSERT_TRUE(u->offer());

  shell.facts.clientWindowOpen = false;  // closing the window lets the next pass install
  pass(60s);
  ASSERT_TRUE(pumpUntil([&] { return u->problem().has_value(); }));
  EXPECT_EQ(*u->problem(), "The update is not signed as this copy of Kuv Plim is (it carries no signature).");
  EXPECT_FALSE(u->installing());
  EXPECT_EQ(shell.lines.back(),
            "update: not installed: The update is not signed as this copy of Kuv Plim is (it carries no signature).");
  EXPECT_TRUE(shell.logged("update: installing 1.58 (build 58)"));
  EXPECT_EQ(zuzoze::AppBundle::readInfo(running())->build, "57");
  EXPECT_EQ(feed.downloads(), 1u);

  pass(60s);
  pass(60s);
  EXPECT_EQ(feed.downloads(), 1u) << "no install by itself while the problem stands";
  EXPECT_EQ(shell.quits, 0);

  // The user's install action clears the problem and tries again.
  bool done = false;
  u->install(false, [&] { done = true; });
  EXPECT_EQ(u->problem(), std::nullopt);
  ASSERT_TRUE(pumpUntil([&] { return done; }));
  EXPECT_EQ(feed.downloads(), 2u);
  EXPECT_TRUE(u->problem());

  // A different offer clears it too.
  feed.publish(archive("59", nullptr), 59);
  pass(21600s);
  EXPECT_EQ(u->offer()->build, 59);
  ASSERT_TRUE(pumpUntil([&] { return u->problem().has_value() && !u->installing(); }))
      << "the check that found it installs at once";
  EXPECT_EQ(feed.downloads("vz.tar.gz"), 3u);
}

TEST_F(UpdaterLoop, SessionArrivingDuringTheDownloadPostpones) {
  feed.publish(archive("58", &publisher), 58);
  feed.server.onRequest([&](const std::string& path) {
    if (path.find("/files/") != std::string::npos) shell.sessionArrives = true;
  });
  auto u = started();  // idle at the check: it installs at once
  EXPECT_EQ(feed.downloads(), 1u);
  EXPECT_TRUE(shell.logged("update: something connected meanwhile; waiting"));
  EXPECT_FALSE(u->installing());
  EXPECT_EQ(u->problem(), std::nullopt);
  EXPECT_TRUE(u->offer());
  EXPECT_EQ(zuzoze::AppBundle::readInfo(running())->build, "57");
  EXPECT_TRUE(fs::is_empty(temp.tmp()));
  EXPECT_EQ(shell.quits, 0);

  // The loop tries again at the next idle moment.
  pass(60s);
  EXPECT_EQ(feed.downloads(), 1u);
  shell.sessionArrives = false;
  feed.server.onRequest({});
  // (A second attempt would succeed and start a process: the process test covers that.)
}

TEST_F(UpdaterLoop, FeedChoice) {
  feed.publish(archive("58", &publisher), 58);
  // The dev channel, from the setting or the environment.
  shell.channel = " Dev";
  started();
  EXPECT_EQ(feed.server.count(feed.root + "dev/manifest.json"), 1u);
  EXPECT_TRUE(shell.logged("update: check failed: The update server answered 404."));
  shell.channel.reset();

  // VUZORUD_UPDATE_URL wins over the host's service; plain http to another computer is no feed.
  shell.service = "https://service.example.invalid";
  setenv("VUZORUD_UPDATE_URL", feed.server.url().c_str(), 1);
  setenv("VUZORUD_UPDATE_CHANNEL", "release", 1);
  shell.channel = "dev";
  shell.facts.clientWindowOpen = true;
  {
    auto u = started();
    EXPECT_TRUE(u->offer());
  }
  setenv("VUZORUD_UPDATE_URL", "http://192.0.2.1", 1);
  const auto before = feed.server.requested().size();
  shell.lines.clear();
  {
    auto u = started();
    EXPECT_EQ(u->offer(), std::nullopt);
    EXPECT_TRUE(shell.lines.empty());
  }
  EXPECT_EQ(feed.server.requested().size(), before);
  unsetenv("VUZORUD_UPDATE_URL");
  unsetenv("VUZORUD_UPDATE_CHANNEL");

  // A copy whose build is unknown never checks.
  writeFile(running() / "bundle-info.json", R"({"identifier":"org.vuzorud.vuzorud","build":57})");
  shell.service = feed.server.url();
  started();
  EXPECT_EQ(feed.server.requested().size(), before);
}

TEST(UpdateClock, SystemWaitEndsOnTheEventLoop) {
  const auto clock = vzupdate::systemUpdateClock();
  bool done = false;
  clock->wait(0s, [&] { done = true; });
  EXPECT_FALSE(done) << "never from inside wait()";
  EXPECT_TRUE(pumpUntil([&] { return done; }, 2000));
}
