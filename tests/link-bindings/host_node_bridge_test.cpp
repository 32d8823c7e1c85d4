// The host node through the exported interface and the bindings, on the real service: its
// events reach the delegate in order, a device pairs with the owner's approval and its
// session arrives as an exported Session.
#include <gtest/gtest.h>

#include <thread>

#include "kit/link/AsyncStream.h"
#include "link-bindings/DerUrid/DerUrid.h"
#include "link-bindings/ZuzOzeLink/DerUridSession.h"
#include "tests/service/host_fixture.h"
#include "tests/support/Wait.h"

namespace {

using namespace hosttest;

// What the delegate was called with, in call order.
struct Call {
  std::string kind;
  DerUrid::HostStatus status;
  DerUrid::PairedDevice device;
  std::string code;
  std::shared_ptr<DerUrid::Session> session;
};

struct Recorder : DerUrid::HostDelegate {
  std::shared_ptr<zuzoze::AsyncStream<Call>> calls = zuzoze::AsyncStream<Call>::make();
  void onStatus(DerUrid::HostStatus s) override { calls->yield({"status", std::move(s)}); }
  void onPairRequest(DerUrid::PairedDevice d, std::string code) override {
    calls->yield({"pair request", {}, std::move(d), std::move(code)});
  }
  void onPaired(DerUrid::PairedDevice d) override { calls->yield({"paired", {}, std::move(d)}); }
  void onSession(DerUrid::Session s) override {
    calls->yield({"session", {}, {}, {}, std::make_shared<DerUrid::Session>(std::move(s))});
  }
  ~Recorder() override { calls->finish(); }
};

TEST(HostNodeBridge, PairsADeviceAndHandsOutItsSession) {
  ServiceProcess svc(roomy());
  auto recorder = std::make_shared<Recorder>();
  auto calls = recorder->calls;
  std::weak_ptr<Recorder> weak = recorder;
  DerUrid::HostConfig config;
  config.serviceUrl = svc.base_url();
  config.identitySecret = DerUrid::generateIdentity().secret;
  config.deviceName = "Office Mac";
  config.forceRelay = true;
  auto node = std::make_shared<DerUrid::HostNode>(config, recorder);
  recorder.reset();  // the library holds the delegate now

  auto first = calls->next(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, "status");
  EXPECT_FALSE(first->status.serviceConnected);
  auto next = [&](const std::string& kind) {
    for (;;) {
      auto c = calls->next(10s);
      if (!c) throw std::runtime_error("no " + kind + " call");
      if (c->kind == kind) return std::move(*c);
    }
  };
  EXPECT_TRUE(next("status").status.serviceConnected);

  auto link = DerUrid::parsePairLink(node->beginPairing());
  EXPECT_TRUE(node->status().pairingOpen);
  auto hostId = identity::DeviceId::parse(link.hostId).value();
  pairing::Secret secret{};
  std::copy(link.secret.begin(), link.secret.end(), secret.begin());

  // A first request that the device withdraws by leaving: no callback for its end.
  Device tablet;
  auto joinUrl = signal::socket_url(signal::check_service_url(svc.base_url()).value(), hostId.room(), true);
  {
    auto sock = run(join_room(joinUrl));
    Device::Hello h{.secret = secret};
    ASSERT_TRUE(run(sock->write_text(tablet.hello_text(hostId, h))));
    EXPECT_EQ(next("pair request").device.deviceId, tablet.hex());
    sock->abort();
  }
  Device::Hello h{.secret = secret};
  auto pending = boost::asio::co_spawn(
      rt::make_strand(), hello_task(joinUrl, tablet.hello_text(hostId, h), hostId, tablet.id->id(), h.nonce),
      boost::asio::use_future);
  auto request = next("pair request");
  EXPECT_EQ(request.device.name, "tablet");
  EXPECT_EQ(request.code, DerUrid::pairCode(link.hostId, tablet.hex()));
  node->approvePairing(tablet.hex());
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  Reply welcome = pending.get();
  ASSERT_EQ(welcome.kind, Reply::Kind::Welcome);

  RelayedClient client(welcome.socket);
  auto cs = client.open(*tablet.id, hostId);
  EXPECT_EQ(next("paired").device.deviceId, tablet.hex());
  auto session = next("session").session;
  EXPECT_EQ(session->peer().deviceId, tablet.hex());

  auto sink = std::make_shared<zuzoze::SessionEventSink>();
  session->setDelegate(sink);
  ASSERT_TRUE(run(cs.send_control(bytes("hello host"))).ok());
  for (;;) {
    auto e = sink->events()->next(10s);
    ASSERT_TRUE(e);
    if (auto* c = e->as<zuzoze::LinkEvent::Control>()) {
      EXPECT_EQ(c->bytes, bytes("hello host"));
      break;
    }
  }
  EXPECT_EQ(node->status().sessions, 1u);

  node->shutdown();
  while (next("status").status.serviceConnected) {
  }
  // Once the node and its tasks are gone, the library lets go of the delegate.
  node.reset();
  session.reset();
  vztest::waitUntil([&] { return weak.expired(); });
  EXPECT_TRUE(weak.expired());
}

}  // namespace
