// The host node against the library's own client through the real service: the owner's
// silence and the window's end as the client sees them, a host whose clock is off, and a
// session that leaves the relay for a direct path on this computer.
#include <gtest/gtest.h>

#include <future>

#include "link/src/connect.h"
#include "tests/service/host_fixture.h"

namespace {

using namespace hosttest;
using Kind = session::SessionEvent::Kind;

client::ClientConfig client_for(const ServiceProcess& svc, const GeneratedIdentity& me, const identity::DeviceId& host) {
  client::ClientConfig c;
  c.service_url = svc.base_url();
  c.identity_secret = me.secret;
  c.device_name = "my laptop";
  c.host_id = host.to_hex();
  c.force_relay = true;
  return c;
}

rt::Task<std::optional<Result<session::Session>>> connect_task(client::ClientConfig c) {
  std::optional<Result<session::Session>> r = co_await client::connect(std::move(c));
  co_return r;
}
Result<session::Session> dial(client::ClientConfig c) { return *run(connect_task(std::move(c)), 90s); }

TEST(HostWithClient, PairingRefusalsTheClientSees) {
  ServiceProcess svc(roomy());
  Host host(Host::quick_pairing(svc, 1500ms));
  auto me = generate_identity();
  auto secret = secret_of(host.node->begin_pairing());

  // The owner stays silent.
  auto c = client_for(svc, me, host.id);
  c.pair_secret = SecretBytes(secret);
  auto r = dial(std::move(c));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::rejected("pairing_timeout"));

  // The window has ended.
  host.status_where([](auto& s) { return !s.pairing_open; });
  c = client_for(svc, me, host.id);
  c.pair_secret = SecretBytes(secret);
  r = dial(std::move(c));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::rejected("pairing_closed"));

  // A host id whose room nobody holds.
  r = dial(client_for(svc, me, Identity::generate().id()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::host_offline());
}

TEST(HostWithClient, AHelloOutsideTheClockWindowIsKicked) {
  auto args = roomy();
  args.insert(args.end(), {"--clock-window", "300"});  // the service still takes the host
  ServiceProcess svc(args);
  auto me = generate_identity();
  auto cfg = Host::config(svc, {{me.device_id, "laptop"}});
  cfg.timing.wall_ms = [] { return util::now_ms() + 121'000; };  // the host's clock runs ahead
  Host host(std::move(cfg));
  auto c = client_for(svc, me, host.id);
  c.limits.hello = 3s;
  auto r = dial(std::move(c));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::rejected("kicked"));
}

TEST(HostWithClient, TheSessionMovesToADirectPath) {
  ServiceProcess svc(roomy());
  auto me = generate_identity();
  auto cfg = Host::config(svc, {{me.device_id, "laptop"}});
  cfg.force_relay = false;
  cfg.allow_loopback = true;
  cfg.loopback_only = true;
  Host host(std::move(cfg));
  auto c = client_for(svc, me, host.id);
  c.force_relay = false;
  c.allow_loopback = true;
  c.loopback_only = true;
  auto r = dial(std::move(c));
  ASSERT_TRUE(r.ok()) << r.error().description();
  auto hs = host.event_of<host::HostEvent::Session>().session;
  auto hev = std::move(*hs.take_events());
  for (;;) {
    auto e = next_of(hev, Kind::Path, 20s);
    ASSERT_NE(e.kind, Kind::Closed) << e.reason;
    if (e.path == PathKind::Loopback) break;
  }
  EXPECT_EQ(hs.stats().path, PathKind::Loopback);
  auto cev = std::move(*r->take_events());
  ASSERT_TRUE(run(hs.send_control(bytes("direct"))).ok());
  EXPECT_EQ(next_of(cev, Kind::Control).data, bytes("direct"));
  r->close();
}

}  // namespace
