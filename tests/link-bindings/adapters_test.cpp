// The kit's link operations over the bindings, with fake library objects where the rule is
// the adapter's own: error mapping, identity, the session's local close, the host link's
// status, pairing and paired list, and the client link's refusals.
#include <gtest/gtest.h>

#include <thread>

#include "kit/link/FakeKeychainBackend.h"
#include "kit/link/LinkError.h"
#include "link-bindings/ZuzOzeLink/KuvClientLink.h"
#include "link-bindings/ZuzOzeLink/KuvHostLink.h"
#include "link-bindings/ZuzOzeLink/KuvIdentity.h"
#include "link-bindings/ZuzOzeLink/LinkErrorMapping.h"
#include "link/src/pairing.h"
#include "tests/link-bindings/bridged_pair.h"

using namespace std::chrono_literals;
using namespace zuzoze;
using bridgetest::nextOf;

TEST(LinkErrorMapping, EveryLibraryCaseAndOtherErrors) {
  using L = DerUrid::LinkError;
  struct Case {
    L error;
    LinkError mapped;
    const char* shown;
  };
  const std::vector<Case> cases{
      {L::rejected("room_full"), LinkError::serviceUnreachable("the host has too many devices connected (room_full)"),
       "Service unreachable: the host has too many devices connected (room_full)"},
      {L::rejected("pairing_denied"), LinkError::pairingDenied(), "The pairing was denied on the host."},
      {L::rejected("pairing_timeout"), LinkError::pairingTimedOut(),
       "Nobody approved the pairing on the host in time. Show a new pairing code and try again."},
      {L::rejected("bad_pairing"),
       LinkError::notPaired("the pairing link was not accepted; it may be an old one: show a new pairing code (bad_pairing)"),
       "Not paired: the pairing link was not accepted; it may be an old one: show a new pairing code (bad_pairing)"},
      {L::rejected("kicked"), LinkError::notPaired("the host sent this device away (kicked)"),
       "Not paired: the host sent this device away (kicked)"},
      {L::rejected("the host's identity did not match"), LinkError::notPaired("the host's identity did not match"),
       "Not paired: the host's identity did not match"},
      {L::serviceUnreachable("refused"), LinkError::serviceUnreachable("refused"), "Service unreachable: refused"},
      {L::closed("timed_out"), LinkError::closed("timed_out"), "Closed: timed_out"},
      {L::invalid("no secret"), LinkError::invalidLink("no secret"), "Invalid link: no secret"},
      {L::hostOffline(), LinkError::hostOffline(), "The computer is offline."},
      {L::timedOut(), LinkError::timedOut(), "Timed out."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.description());
    const auto m = linkErrorMapping(std::make_exception_ptr(c.error));
    EXPECT_EQ(m, c.mapped);
    EXPECT_EQ(m.description(), c.shown);
    EXPECT_EQ(linkErrorMapping(std::make_exception_ptr(m)), m);  // mapping twice changes nothing
  }
  EXPECT_EQ(linkErrorMapping(std::make_exception_ptr(DerUrid::InternalError("a broken value"))),
            LinkError::closed("a broken value"));
  EXPECT_EQ(describeRejection("pairing_closed"), "pairing is closed on the host; show a new pairing code (pairing_closed)");
}

TEST(KuvIdentity, LoadOrCreateKeepsAGoodSecretAndReplacesABadOne) {
  auto backend = std::make_shared<FakeKeychainBackend>();
  KeychainStore store("app.host", backend);
  const auto first = KuvIdentity::loadOrCreate(store, "identity");
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(store.read("identity"), first);
  EXPECT_EQ(KuvIdentity::loadOrCreate(store, "identity"), first);
  EXPECT_EQ(KuvIdentity::deviceID(first)->size(), 64u);

  ASSERT_TRUE(store.write(Bytes(31, 1), "identity"));
  const auto replaced = KuvIdentity::loadOrCreate(store, "identity");
  EXPECT_EQ(replaced.size(), 32u);
  EXPECT_NE(replaced, first);
  EXPECT_EQ(store.read("identity"), replaced);
  EXPECT_FALSE(KuvIdentity::deviceID(Bytes(31, 1)));
}

namespace {

// A library session that never reports its close by itself.
struct SilentCore : DerUrid::SessionProtocol {
  std::atomic<int> closes{0};
  std::atomic<int> datagrams{0};
  void close() override { ++closes; }
  DerUrid::PairedDevice peer() override { return {"ab", "peer"}; }
  Async<void> sendControl(Bytes) override { return Async<void>::ready(); }
  void sendDatagram(Bytes) override { ++datagrams; }
  Async<DerUrid::VideoSend> sendVideoFrame(Bytes, bool) override {
    return Async<DerUrid::VideoSend>::ready(DerUrid::VideoSend::sent);
  }
  void setDelegate(std::shared_ptr<DerUrid::SessionDelegate>) override {}
  DerUrid::SessionStats stats() override { return {DerUrid::PathKind::directLocal, 0, 1, 2}; }
};

}  // namespace

TEST(DerUridSessionClose, WithoutTheLibrarysReportTheStreamEndsClosedLocally) {
  auto core = std::make_shared<SilentCore>();
  auto sink = std::make_shared<SessionEventSink>();
  DerUridSession s(core, sink, 150ms);
  EXPECT_EQ(s.stats(), (LinkStats{LinkPath::directLocal, 0.0, 1, 2}));
  s.sendDatagram(Bytes(1101));
  EXPECT_EQ(core->datagrams, 0);
  s.close();
  EXPECT_EQ(core->closes, 1);
  EXPECT_EQ(nextOf<LinkEvent::Closed>(s.events()).reason, "closed locally");
  sink->onClosed("closed");  // too late: nothing more
  EXPECT_TRUE(s.events()->isDone());
  s.close();  // after the end: the library is not asked again
  EXPECT_EQ(core->closes, 1);
  EXPECT_EQ(s.sendVideoFrame(Bytes{1}, true), VideoSendResult::dropped);
  EXPECT_THROW(s.sendControl(Bytes{1}).get(), LinkError);
}

// A reader that stops taking events: datagrams are dropped first, then the session ends
// and the library's session is closed; the memory held stays at the limit.
TEST(DerUridSessionEvents, AReaderThatFallsBehindMeetsALimit) {
  auto core = std::make_shared<SilentCore>();
  auto sink = std::make_shared<SessionEventSink>();
  DerUridSession s(core, sink);
  const DerUrid::Bytes mib(1u << 20, 7);
  for (int i = 0; i < 8; ++i) sink->onControl(mib);
  const auto waiting = s.events()->pending();
  sink->onDatagram(DerUrid::Bytes(100, 1));
  EXPECT_EQ(s.events()->pending(), waiting) << "a datagram past its share is dropped";
  for (int i = 0; i < 100 && core->closes == 0; ++i) sink->onVideoFrame(mib, true);
  EXPECT_EQ(core->closes, 1);
  EXPECT_LE(s.events()->pendingWeight(), SessionEventSink::maxPendingBytes);
  sink->onControl(mib);  // after the end: nothing more is kept
  EXPECT_EQ(nextOf<LinkEvent::Closed>(s.events()).reason, "events_overflowed");
  EXPECT_TRUE(s.events()->isDone());
}

namespace {

struct FakeNode : DerUrid::HostNodeProtocol {
  std::mutex m;
  std::vector<std::string> calls;
  DerUrid::HostStatus current{true, false, 0, std::nullopt};
  std::vector<DerUrid::PairedDevice> paired;
  void note(std::string c) {
    std::lock_guard l(m);
    calls.push_back(std::move(c));
  }
  void approvePairing(std::string id) override { note("approve " + id); }
  std::string beginPairing() override {
    current.pairingOpen = true;
    return "vuzorud://pair?v=1";
  }
  void cancelPairing() override { current.pairingOpen = false; }
  void denyPairing(std::string id) override { note("deny " + id); }
  void setKeepOlderSessions(bool keep) override { note(keep ? "keep" : "nokeep"); }
  void setPaired(std::vector<DerUrid::PairedDevice> d) override { paired = std::move(d); }
  void shutdown() override { note("shutdown"); }
  DerUrid::HostStatus status() override { return current; }
};

struct HostLinkFixture {
  std::vector<std::shared_ptr<FakeNode>> nodes;
  std::vector<DerUrid::HostConfig> configs;
  std::vector<std::shared_ptr<DerUrid::HostDelegate>> delegates;
  std::vector<std::vector<PairedPeer>> saved;
  std::shared_ptr<KuvHostLink> link;

  explicit HostLinkFixture(bool keepOlder = false, std::vector<PairedPeer> paired = {}) {
    KuvHostLinkConfiguration c;
    c.serviceURL = "https://svc.example";
    c.identitySecret = DerUrid::generateIdentity().secret;
    c.deviceName = "host";
    c.paired = std::move(paired);
    c.keepOlderSessions = keepOlder;
    link = KuvHostLink::make(
        c, [this](const std::vector<PairedPeer>& l) { saved.push_back(l); },
        [this](DerUrid::HostConfig cfg, std::shared_ptr<DerUrid::HostDelegate> d) {
          configs.push_back(cfg);
          delegates.push_back(d);
          nodes.push_back(std::make_shared<FakeNode>());
          return nodes.back();
        });
  }
  std::vector<HostLinkStatus> drainStatus() {
    std::vector<HostLinkStatus> out;
    while (auto s = link->status()->tryNext()) out.push_back(*s);
    return out;
  }
};

}  // namespace

TEST(KuvHostLink, StatusStartsAllClearAndNeverRepeats) {
  HostLinkFixture f;
  EXPECT_EQ(f.drainStatus(), std::vector<HostLinkStatus>{HostLinkStatus{}});
  try {
    f.link->beginPairing().get();
    ADD_FAILURE();
  } catch (const LinkError& e) {
    EXPECT_EQ(e, LinkError::closed("the host is not started"));
  }

  f.link->start().get();
  f.link->start().get();  // a started link starts nothing twice
  ASSERT_EQ(f.nodes.size(), 1u);
  EXPECT_EQ(f.drainStatus(), std::vector<HostLinkStatus>{(HostLinkStatus{true, false, 0, std::nullopt})});

  const DerUrid::HostStatus two{true, false, 2, std::nullopt};
  f.nodes[0]->current = two;
  f.delegates[0]->onStatus(two);
  f.delegates[0]->onStatus(two);
  EXPECT_EQ(f.drainStatus(), std::vector<HostLinkStatus>{(HostLinkStatus{true, false, 2, std::nullopt})});

  EXPECT_EQ(f.link->beginPairing().get(), "vuzorud://pair?v=1");
  EXPECT_EQ(f.drainStatus(), std::vector<HostLinkStatus>{(HostLinkStatus{true, true, 2, std::nullopt})});
  // An event from before the window opened, delivered after it: the window stays open.
  f.delegates[0]->onStatus(two);
  EXPECT_TRUE(f.drainStatus().empty());

  f.link->stop();
  EXPECT_EQ(f.nodes[0]->calls, std::vector<std::string>{"shutdown"});
  f.nodes[0]->current = {true, false, 5, std::string("forbidden")};
  f.delegates[0]->onStatus(f.nodes[0]->current);  // from the stopping node
  EXPECT_EQ(f.drainStatus(), std::vector<HostLinkStatus>{HostLinkStatus{}});
}

TEST(KuvHostLink, PairedListChangesAreSavedPublishedAndUsedByTheNextNode) {
  const PairedPeer a{"aa", "Anna", std::nullopt};
  HostLinkFixture f(/*keepOlder=*/true, {a});
  f.link->start().get();
  EXPECT_EQ(f.nodes[0]->calls, std::vector<std::string>{"keep"});
  ASSERT_EQ(f.configs[0].paired.size(), 1u);

  f.link->removePairedDevice("zz");  // unknown: still saved and published
  ASSERT_EQ(f.saved.size(), 1u);
  EXPECT_EQ(f.saved[0], std::vector<PairedPeer>{a});
  EXPECT_EQ(*f.link->pairedDeviceChanges()->tryNext(), std::vector<PairedPeer>{a});

  f.delegates[0]->onPaired({"bb", "Ben"});
  f.delegates[0]->onPaired({"aa", "Anna's phone"});  // again: one entry, at the end, renamed
  auto list = f.link->pairedDevices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "bb");
  EXPECT_EQ(list[1].name, "Anna's phone");
  EXPECT_TRUE(list[1].pairedAt);

  f.link->stop();
  f.link->removePairedDevice("bb");  // while stopped
  f.link->start().get();
  ASSERT_EQ(f.nodes.size(), 2u);
  ASSERT_EQ(f.configs[1].paired.size(), 1u);
  EXPECT_EQ(f.configs[1].paired[0].deviceId, "aa");
  EXPECT_EQ(f.nodes[1]->calls, std::vector<std::string>{"keep"});

  f.link->removePairedDevice("aa");  // while started: the node learns it
  EXPECT_TRUE(f.nodes[1]->paired.empty());
  EXPECT_TRUE(f.saved.back().empty());
}

TEST(KuvHostLink, PairRequestsAndSessionsFlowAndAGoneLinkClosesSessions) {
  HostLinkFixture f;
  f.link->start().get();
  f.delegates[0]->onPairRequest({"cc", "Cleo"}, "012345");
  auto req = f.link->pairRequests()->tryNext();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->deviceID, "cc");
  EXPECT_EQ(req->code, "012345");
  f.link->approvePairing("cc");
  f.link->denyPairing("dd");
  EXPECT_EQ(f.nodes[0]->calls, (std::vector<std::string>{"approve cc", "deny dd"}));

  // A real session reported by the node reaches `sessions` with its sink already set.
  bridgetest::BridgedPair pair;
  f.delegates[0]->onSession(*pair.host);
  auto session = f.link->sessions()->tryNext();
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)->peerName(), "client");
  pair.hc.close(0, "bye");
  EXPECT_EQ(nextOf<LinkEvent::Closed>((*session)->events()).reason, "closed");

  // After the link is gone a reported session is closed at once.
  bridgetest::BridgedPair other;
  auto delegate = f.delegates[0];
  auto sessions = f.link->sessions();
  f.link.reset();
  delegate->onSession(*other.host);
  EXPECT_EQ(sessions->pending(), 0u);
  auto client = bridgetest::BridgedPair::adapt(other.client);
  EXPECT_EQ(nextOf<LinkEvent::Closed>(client->events()).reason, "closed_by_peer");
}

TEST(KuvClientLink, SavedHostsOfAnotherKindOrWithoutServiceAreRefused) {
  KuvClientLink link("laptop", DerUrid::generateIdentity().secret, false, false, 30);
  SavedHost dev;
  dev.kind = SavedHost::Kind::devTCP;
  dev.address = "127.0.0.1:47800";
  SavedHost noService;
  noService.kind = SavedHost::Kind::kuv;
  noService.address = std::string(64, 'a');
  for (auto& [host, error] : {std::pair{dev, LinkError::invalidLink("not a Kuv Plim host")},
                              std::pair{noService, LinkError::invalidLink("the saved host has no service URL; pair again")}}) {
    try {
      link.connect(host).get();
      ADD_FAILURE();
    } catch (const LinkError& e) {
      EXPECT_EQ(e, error);
    }
  }
  EXPECT_EQ(link.deviceID()->size(), 64u);
}

namespace {

std::string pairingLink(const std::string& hostID, const std::string& name) {
  derurid::pairing::PairLink l;
  l.host_id = derurid::identity::DeviceId::parse(hostID).value();
  l.service_url = "https://svc.example";
  l.host_name = name;
  l.secret.fill(0x42);
  return l.to_link();
}

// Opens fake library sessions and remembers what it was asked.
struct FakeConnector {
  std::vector<DerUrid::ClientConfig> configs;
  std::vector<std::shared_ptr<SilentCore>> cores;
  KuvClientLink::Connector make() {
    return [this](DerUrid::ClientConfig c, std::shared_ptr<DerUrid::SessionDelegate>) {
      configs.push_back(c);
      cores.push_back(std::make_shared<SilentCore>());
      return Async<std::shared_ptr<DerUrid::SessionProtocol>>::ready(cores.back());
    };
  }
};

}  // namespace

TEST(KuvClientLink, PairCodeMatchesTheHostsAndBadLinksAreInvalid) {
  const auto host = DerUrid::generateIdentity();
  const auto me = DerUrid::generateIdentity();
  KuvClientLink link("laptop", me.secret, false, false, 30);
  const auto code = link.pairCode(pairingLink(host.deviceId, "Studio"));
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(code, DerUrid::pairCode(host.deviceId, me.deviceId));  // what the host shows
  try {
    link.pairCode("vuzorud://dev?host=1.2.3.4");
    ADD_FAILURE();
  } catch (const LinkError& e) {
    EXPECT_EQ(e.kind(), LinkError::Kind::invalidLink);
  }
  const auto saved = KuvClientLink::savedHost(pairingLink(host.deviceId, "Studio"));
  EXPECT_EQ(saved.name, "Studio");
  EXPECT_EQ(saved.address, host.deviceId);
  EXPECT_EQ(saved.serviceURL, "https://svc.example");
}

TEST(KuvClientLink, APairingsSessionServesTheNextConnectWithinItsLifetime) {
  const auto a = DerUrid::generateIdentity().deviceId;
  const auto b = DerUrid::generateIdentity().deviceId;
  auto now = std::chrono::system_clock::now();
  FakeConnector connector;
  KuvClientLink link("laptop", DerUrid::generateIdentity().secret, true, false, 30, connector.make(),
                     [&] { return now; });

  auto savedA = link.pair(pairingLink(a, "Studio")).get();
  EXPECT_EQ(savedA.name, "peer");  // the host's own name wins over the link's
  ASSERT_EQ(connector.configs.size(), 1u);
  EXPECT_EQ(connector.configs[0].pairSecret, Bytes(16, 0x42));
  EXPECT_TRUE(connector.configs[0].allowLoopback);

  now += std::chrono::seconds(29);
  auto s = link.connect(savedA).get();
  EXPECT_EQ(connector.configs.size(), 1u);  // the pairing's session itself
  EXPECT_EQ(s->peerName(), "peer");

  // Another host: the pending session of A is closed, B gets one of its own.
  (void)link.pair(pairingLink(a, "Studio")).get();
  SavedHost savedB = savedA;
  savedB.id = savedB.address = b;
  (void)link.connect(savedB).get();
  EXPECT_EQ(connector.cores[1]->closes, 1);
  ASSERT_EQ(connector.configs.size(), 3u);
  EXPECT_EQ(connector.configs[2].hostId, b);
  EXPECT_FALSE(connector.configs[2].pairSecret);

  // Too old: closed, and a new session without the pairing secret.
  (void)link.pair(pairingLink(a, "Studio")).get();
  now += std::chrono::seconds(30);
  (void)link.connect(savedA).get();
  EXPECT_EQ(connector.cores[3]->closes, 1);
  ASSERT_EQ(connector.configs.size(), 5u);
  EXPECT_FALSE(connector.configs[4].pairSecret);

  // Two pairings in a row: the first pairing's session is closed.
  (void)link.pair(pairingLink(a, "Studio")).get();
  (void)link.pair(pairingLink(a, "Studio")).get();
  EXPECT_EQ(connector.cores[5]->closes, 1);
}

TEST(KuvClientLink, APairingThatTimesOutWasNotApproved) {
  KuvClientLink link("laptop", DerUrid::generateIdentity().secret, false, false, 30,
                     [](DerUrid::ClientConfig, std::shared_ptr<DerUrid::SessionDelegate>) {
                       return Async<std::shared_ptr<DerUrid::SessionProtocol>>::failed(DerUrid::LinkError::timedOut());
                     });
  try {
    link.pair(pairingLink(DerUrid::generateIdentity().deviceId, "Studio")).get();
    ADD_FAILURE();
  } catch (const LinkError& e) {
    EXPECT_EQ(e, LinkError::pairingTimedOut());
  }
}
