// The exported connect through the bindings, against the library's host node on the real
// service: the session it settles with already has its delegate, which sees every event from
// the first; a refusal comes back as the library's error and the delegate is let go.
#include <gtest/gtest.h>

#include <thread>

#include "kit/link/LinkError.h"
#include "link-bindings/DerUrid/DerUrid.h"
#include "link-bindings/ZuzOzeLink/DerUridSession.h"
#include "tests/service/host_fixture.h"
#include "tests/support/Wait.h"

namespace {

using namespace hosttest;

DerUrid::ClientConfig config_for(const ServiceProcess& svc, const DerUrid::Identity& me, const Host& host) {
  DerUrid::ClientConfig c;
  c.serviceUrl = svc.base_url();
  c.identitySecret = me.secret;
  c.deviceName = "laptop";
  c.hostId = host.id.to_hex();
  c.forceRelay = true;
  return c;
}

TEST(ConnectBridge, SettlesWithASessionWhoseDelegateSeesEverything) {
  ServiceProcess svc(roomy());
  auto me = DerUrid::generateIdentity();
  Host host(Host::config(svc, {{me.deviceId, "laptop"}}));

  auto sink = std::make_shared<zuzoze::SessionEventSink>();
  auto core = std::make_shared<DerUrid::Session>(DerUrid::connect(config_for(svc, me, host), sink).get());
  zuzoze::DerUridSession client(core, sink);
  EXPECT_EQ(client.peerID(), host.id.to_hex());
  EXPECT_EQ(client.peerName(), "Office Mac");

  // The host talks first, at once: the delegate still gets the path before or around it.
  auto hs = host.event_of<host::HostEvent::Session>().session;
  ASSERT_TRUE(run(hs.send_control(bytes("hi laptop"))).ok());
  bool path = false, control = false;
  while (!path || !control) {
    auto e = sink->events()->next(10s);
    ASSERT_TRUE(e);
    if (auto* p = e->as<zuzoze::LinkEvent::Path>()) {
      EXPECT_EQ(p->path, zuzoze::LinkPath::relay);
      path = true;
    } else if (auto* c = e->as<zuzoze::LinkEvent::Control>()) {
      EXPECT_EQ(c->bytes, bytes("hi laptop"));
      control = true;
    }
  }
  client.sendControl(bytes("hi host")).get();
  auto hev = std::move(*hs.take_events());
  EXPECT_EQ(next_of(hev, session::SessionEvent::Kind::Control).data, bytes("hi host"));
  core->close();
  EXPECT_EQ(next_of(hev, session::SessionEvent::Kind::Closed).reason, "closed_by_peer");
}

TEST(ConnectBridge, ARefusalIsTheLibrarysErrorAndTheDelegateIsLetGo) {
  ServiceProcess svc(roomy());
  Host host(Host::config(svc));
  auto sink = std::make_shared<zuzoze::SessionEventSink>();
  std::weak_ptr<zuzoze::SessionEventSink> weak = sink;
  auto pending = DerUrid::connect(config_for(svc, DerUrid::generateIdentity(), host), std::move(sink));
  try {
    pending.get();
    ADD_FAILURE() << "connected";
  } catch (const DerUrid::LinkError& e) {
    EXPECT_EQ(e, DerUrid::LinkError::rejected("not_paired"));
  }
  vztest::waitUntil([&] { return weak.expired(); });
  EXPECT_TRUE(weak.expired());
}

}  // namespace
