// The host's pairing side over a fake link: requests replaced, answered and expired on an
// injected clock, panels closed with them, the link text kept out of the log, and the devices
// "--remove-device" names.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <future>
#include <map>
#include <thread>

#include "app/host/pairing/HostPairing.h"
#include "tests/app/host/FakePairingLink.h"
#include "tests/app/host/LogLines.h"

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace host_pairing_test {

using namespace vzhost;
using namespace zuzoze;

namespace {

using vztest::pumpEvents;

// Records which panels are open, and keeps their actions so the test can click them.
struct RecordingPrompt : PairingPromptPort {
  struct Panel {
    PairRequest request;
    std::function<void()> approve, deny;
  };
  std::map<std::string, Panel> open;
  int shown = 0;
  void show(const PairRequest& r, std::function<void()> approve, std::function<void()> deny) override {
    open[r.deviceID] = {r, std::move(approve), std::move(deny)};
    ++shown;
  }
  void close(const std::string& id) override { open.erase(id); }
};

PairRequest request(char device, const std::string& name, const std::string& code, int second = 0) {
  return {std::string(64, device), name, code, Timestamp(std::chrono::seconds(1'800'000'000 + second))};
}

struct Rig {
  vztest::LogLines log;
  vztest::ManualTimers timers;
  std::shared_ptr<vztest::FakePairingLink> link = std::make_shared<vztest::FakePairingLink>();
  RecordingPrompt prompt;
  HostPairing pairing{timers.after()};

  Rig() {
    link->paired = {{std::string("ab12") + std::string(60, '0'), "Phone", std::nullopt},
                    {std::string("AB34") + std::string(60, '1'), "Tablet", std::nullopt},
                    {std::string("cd56") + std::string(60, '2'), "Laptop", std::nullopt}};
    pairing.setPrompt(&prompt);
    pairing.attach(link);
    log.clear();
  }
};

TEST(HostPairing, RequestFromTheLinkIsListedShownAndCounted) {
  Rig rig;
  rig.link->requests->yield(request('a', "Ada's phone", "123456"));
  ASSERT_TRUE(pumpEvents([&] { return rig.pairing.pairRequests().size() == 1; }));
  EXPECT_EQ(rig.pairing.pairRequestSerial(), 1);
  EXPECT_EQ(rig.prompt.open.count(std::string(64, 'a')), 1u);
  EXPECT_EQ(rig.log.count("pairing: Ada's phone (aaaaaaaa) asks to pair, code 123456; waiting for approval"), 1);
}

TEST(HostPairing, SecondRequestOfADeviceReplacesTheFirstAndOnlyItExpires) {
  Rig rig;
  const auto first = request('a', "Phone", "111111", 0);
  const auto second = request('a', "Phone", "222222", 30);
  rig.pairing.received(first);
  rig.timers.advance(30);
  rig.pairing.received(second);
  EXPECT_EQ(rig.pairing.pairRequests(), std::vector<PairRequest>{second});
  EXPECT_EQ(rig.pairing.pairRequestSerial(), 2);
  EXPECT_EQ(rig.prompt.shown, 2);

  rig.timers.advance(31);  // the first one's 61 s: nothing left to expire
  EXPECT_EQ(rig.pairing.pairRequests().size(), 1u);
  EXPECT_EQ(rig.log.count("pairing: request from Phone expired"), 0);

  rig.timers.advance(29.9);
  EXPECT_EQ(rig.pairing.pairRequests().size(), 1u);
  rig.timers.advance(0.1);  // 61 s after the second
  EXPECT_TRUE(rig.pairing.pairRequests().empty());
  EXPECT_TRUE(rig.prompt.open.empty());
  EXPECT_EQ(rig.log.count("pairing: request from Phone expired"), 1);
  EXPECT_TRUE(rig.link->calls.empty()) << "an expiry does not tell the link";
}

TEST(HostPairing, AnswersReachTheLinkOnceAndOnlyForPendingRequests) {
  struct Case {
    bool approve;
    std::string logLine, call;
  };
  for (const auto& c : {Case{true, "pairing: approved Phone (bbbbbbbb)", "approve " + std::string(64, 'b')},
                        Case{false, "pairing: denied Phone (bbbbbbbb)", "deny " + std::string(64, 'b')}}) {
    Rig rig;
    const auto r = request('b', "Phone", "654321");
    rig.pairing.received(r);
    auto& panel = rig.prompt.open.at(r.deviceID);
    auto click = c.approve ? panel.approve : panel.deny;
    click();
    click();  // a second click finds nothing pending
    EXPECT_EQ(rig.link->calls, std::vector<std::string>{c.call});
    EXPECT_EQ(rig.log.count(c.logLine), 1);
    EXPECT_TRUE(rig.pairing.pairRequests().empty());
    EXPECT_TRUE(rig.prompt.open.empty());
  }
}

TEST(HostPairing, ApprovingAnExpiredRequestDoesNothing) {
  Rig rig;
  const auto r = request('c', "Phone", "000111");
  rig.pairing.received(r);
  rig.timers.advance(61);
  rig.log.clear();
  rig.pairing.approve(r);
  EXPECT_TRUE(rig.link->calls.empty());
  EXPECT_TRUE(rig.log.all().empty());
}

TEST(HostPairing, StoppingTheLinkClosesEveryPanelAndForgetsTheLinkText) {
  Rig rig;
  rig.pairing.beginPairing();
  ASSERT_TRUE(pumpEvents([&] { return rig.pairing.pairingLink().has_value(); }));
  rig.pairing.received(request('a', "One", "111111"));
  rig.pairing.received(request('b', "Two", "222222"));
  ASSERT_EQ(rig.prompt.open.size(), 2u);
  rig.pairing.linkStopped();
  EXPECT_TRUE(rig.prompt.open.empty());
  EXPECT_TRUE(rig.pairing.pairRequests().empty());
  EXPECT_FALSE(rig.pairing.pairingLink());
}

TEST(HostPairing, LinkTextIsPublishedWholeAndLoggedWithoutItsSecret) {
  Rig rig;
  rig.pairing.beginPairing();
  ASSERT_TRUE(pumpEvents([&] { return rig.pairing.pairingLink().has_value(); }));
  EXPECT_EQ(*rig.pairing.pairingLink(), rig.link->pairingLink);
  const auto lines = rig.log.all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("00112233445566778899aabbccddeeff"), std::string::npos);
  EXPECT_NE(lines[0].find("&secret=********&svc="), std::string::npos);

  EXPECT_EQ(HostPairing::maskedLink("vuzorud://pair?secret=abc"), "vuzorud://pair?secret=********");
  EXPECT_EQ(HostPairing::maskedLink("vuzorud://pair?v=1&mysecret=abc"), "vuzorud://pair?v=1&mysecret=abc");

  rig.pairing.cancelPairing();
  EXPECT_FALSE(rig.pairing.pairingLink());
  EXPECT_EQ(rig.link->calls, std::vector<std::string>{"cancel"});
}

TEST(HostPairing, FailedPairingIsReportedAndKeepsTheLinkText) {
  Rig rig;
  std::string error;
  rig.pairing.onError = [&](const std::string& e) { error = e; };
  rig.link->pairingFails = true;
  rig.pairing.beginPairing();
  ASSERT_TRUE(pumpEvents([&] { return !error.empty(); }));
  EXPECT_EQ(error, "pairing: Closed: not started");
  EXPECT_FALSE(rig.pairing.pairingLink());
  EXPECT_TRUE(rig.log.all().empty());
}

TEST(HostPairing, RemoveDeviceAtLaunchMatchesAllOrALowerCasePrefix) {
  struct Case {
    std::string option;
    std::vector<std::string> left;
  };
  for (const auto& c : {Case{"all", {}},
                        Case{"AB", {"Tablet", "Laptop"}},  // only the option is lowered: "AB34…" stays
                        Case{"AB1", {"Tablet", "Laptop"}},
                        Case{"All", {"Phone", "Tablet", "Laptop"}},
                        Case{"ff", {"Phone", "Tablet", "Laptop"}}}) {
    Rig rig;
    rig.pairing.removeAtLaunch(c.option);
    std::vector<std::string> left;
    for (const auto& p : rig.pairing.pairedDevices()) left.push_back(p.name);
    EXPECT_EQ(left, c.left) << c.option;
    if (left.size() == 3) {
      EXPECT_EQ(rig.log.count("pairing: --remove-device " + c.option + " matched no paired device"), 1);
    }
  }
}

TEST(HostPairing, PairedListFollowsTheLinkAndItsRemovals) {
  Rig rig;
  EXPECT_EQ(rig.pairing.hostDeviceID(), std::string(64, 'h'));
  EXPECT_EQ(rig.pairing.pairedDevices().size(), 3u);
  // From the link's own thread, as a real link's changes come; it runs on while they are taken.
  std::promise<void> taken;
  std::thread linkThread([&, done = taken.get_future()] {
    rig.link->changes->yield({{std::string(64, 'e'), "New", std::nullopt}});
    done.wait();
  });
  const bool arrived = pumpEvents([&] { return rig.pairing.pairedDevices().size() == 1; });
  taken.set_value();
  linkThread.join();
  ASSERT_TRUE(arrived);
  rig.link->paired = {{std::string(64, 'e'), "New", std::nullopt}};
  rig.pairing.removePairedDevice(rig.pairing.pairedDevices()[0]);
  EXPECT_TRUE(rig.pairing.pairedDevices().empty());
  EXPECT_EQ(rig.log.count("pairing: removing New (eeeeeeee)"), 1);
}

TEST(HostPairing, WithoutALinkNothingReachesALinkButAnswersStillDismiss) {
  vztest::ManualTimers timers;
  RecordingPrompt prompt;
  HostPairing pairing{timers.after()};
  pairing.setPrompt(&prompt);
  pairing.attach(nullptr);
  pairing.beginPairing();
  pairing.cancelPairing();
  pairing.received(request('a', "Phone", "123456"));
  pairing.approve(pairing.pairRequests().at(0));
  EXPECT_TRUE(pairing.pairRequests().empty());
  EXPECT_TRUE(prompt.open.empty());
  EXPECT_FALSE(pairing.hostDeviceID());
}

}  // namespace

}  // namespace host_pairing_test
