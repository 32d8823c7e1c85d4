// The kit's host link and client link over the networking library, both real, on the real
// service: the client pairs with a pairing link while the owner approves the code it sees,
// the pairing's session is the one the first connect hands out, and a later connect reaches
// the host by the saved host alone.
#include <gtest/gtest.h>

#include "kit/link/LinkError.h"
#include "link-bindings/ZuzOzeLink/KuvClientLink.h"
#include "link-bindings/ZuzOzeLink/KuvHostLink.h"
#include "tests/service/Run.h"
#include "tests/service/ServiceProcess.h"

namespace {

using namespace zuzoze;
using namespace std::chrono_literals;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

template <class T>
T next_of(const std::shared_ptr<AsyncStream<T>>& stream) {
  auto v = stream->next(10s);
  if (!v) throw std::runtime_error("nothing came");
  return std::move(*v);
}

// The next control message of a session, skipping its other events.
Bytes next_control(LinkSession& s) {
  for (;;) {
    auto e = next_of(s.events());
    if (auto* c = e.as<LinkEvent::Control>()) return c->bytes;
    if (e.as<LinkEvent::Closed>()) throw std::runtime_error("closed");
  }
}

TEST(KitLinksOnTheService, PairThenConnectBySavedHost) {
  vztest::ServiceProcess svc({"--attempt-rate", "1000", "--attempt-burst", "1000"});
  KuvHostLinkConfiguration hc;
  hc.serviceURL = svc.base_url();
  hc.identitySecret = DerUrid::generateIdentity().secret;
  hc.deviceName = "Office Mac";
  hc.forceRelay = true;
  auto host = KuvHostLink::make(hc, [](const std::vector<PairedPeer>&) {});
  host->start().get();
  while (!next_of(host->status()).serviceConnected) {
  }  // the room is held: joins find the host
  KuvClientLink client("laptop", DerUrid::generateIdentity().secret, false, true, 30);

  const std::string link = host->beginPairing().get();
  auto pairing = client.pair(link);
  auto request = next_of(host->pairRequests());
  EXPECT_EQ(request.deviceID, *client.deviceID());
  EXPECT_EQ(request.deviceName, "laptop");
  EXPECT_EQ(request.code, client.pairCode(link));
  host->approvePairing(request.deviceID);
  SavedHost savedHost = pairing.get();
  EXPECT_EQ(savedHost.id, host->hostDeviceID());
  EXPECT_EQ(savedHost.name, "Office Mac");

  // The first connect takes the pairing's own session.
  auto first = client.connect(savedHost).get();
  auto hostSide = next_of(host->sessions());
  EXPECT_EQ(hostSide->peerID(), *client.deviceID());
  first->sendControl(bytes("one")).get();
  EXPECT_EQ(next_control(*hostSide), bytes("one"));
  ASSERT_FALSE(host->pairedDevices().empty());
  EXPECT_EQ(host->pairedDevices()[0].id, *client.deviceID());
  first->close();

  // Later, the saved host alone.
  auto second = client.connect(savedHost).get();
  auto hostSide2 = next_of(host->sessions());
  hostSide2->sendControl(bytes("two")).get();
  EXPECT_EQ(next_control(*second), bytes("two"));
  second->close();
  host->stop();
}

}  // namespace
