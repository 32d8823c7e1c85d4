// The library's client against the library's host node, through the real service: pairing
// with the owner's approval, connecting again by identity alone, refusals, and a session
// that outlives the loss of the client's service socket.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "link/src/connect.h"
#include "tests/service/LogLines.h"
#include "tests/service/host_fixture.h"

namespace {

using namespace derurid;
using namespace std::chrono_literals;
using hosttest::Host;
using hosttest::next_of;
using session::SessionEvent;
using vztest::run;
using vztest::ServiceProcess;
using Kind = SessionEvent::Kind;

client::ClientConfig client_config(const ServiceProcess& svc, const GeneratedIdentity& me, const Host& host) {
  client::ClientConfig c;
  c.service_url = svc.base_url();
  c.identity_secret = me.secret;
  c.device_name = "my laptop";
  c.host_id = host.id.to_hex();
  c.force_relay = true;
  return c;
}

rt::Task<std::optional<Result<session::Session>>> boxed_connect(client::ClientConfig c) {
  std::optional<Result<session::Session>> r = co_await client::connect(std::move(c));
  co_return r;
}
Result<session::Session> connect_to(client::ClientConfig c) { return *run(boxed_connect(std::move(c)), 90s); }

// The host's session of this device, from its Session event.
session::Session host_session(Host& host) { return host.event_of<host::HostEvent::Session>().session; }

// A control message each way.
void talk(session::Session& client, rt::Receiver<SessionEvent>& cev, session::Session& host,
          rt::Receiver<SessionEvent>& hev, std::uint8_t tag) {
  ASSERT_TRUE(run(client.send_control(Bytes{tag})).ok());
  EXPECT_EQ(next_of(hev, Kind::Control).data, Bytes{tag});
  ASSERT_TRUE(run(host.send_control(Bytes{tag, tag})).ok());
  EXPECT_EQ(next_of(cev, Kind::Control).data, (Bytes{tag, tag}));
}

TEST(ClientAndHost, PairsWithApprovalThenConnectsByIdentity) {
  ServiceProcess svc(hosttest::roomy());
  Host host(Host::config(svc));
  auto me = generate_identity();
  auto link = pairing::PairLink::parse(host.node->begin_pairing()).value();

  // Pairing: the owner sees the device and the same code the device would show.
  auto cfg = client_config(svc, me, host);
  cfg.pair_secret = SecretBytes(link.secret);
  auto pairing = std::async(std::launch::async, [&] { return connect_to(std::move(cfg)); });
  auto request = host.event_of<host::HostEvent::PairRequest>();
  EXPECT_EQ(request.device, (PairedDevice{me.device_id, "my laptop"}));
  EXPECT_EQ(request.code, derurid::pair_code(host.id.to_hex(), me.device_id).value());
  host.node->approve_pairing(me.device_id);
  auto first = pairing.get();
  ASSERT_TRUE(first.ok()) << first.error().description();
  EXPECT_EQ(first->peer(), (PairedDevice{host.id.to_hex(), "Office Mac"}));
  auto hs = host_session(host);
  auto cev = std::move(*first->take_events());
  auto hev = std::move(*hs.take_events());
  talk(*first, cev, hs, hev, 1);
  first->close();
  EXPECT_EQ(next_of(hev, Kind::Closed).reason, "closed_by_peer");

  // Once paired, the identity alone is enough.
  host.node->set_paired({{me.device_id, "my laptop"}});
  auto again = connect_to(client_config(svc, me, host));
  ASSERT_TRUE(again.ok()) << again.error().description();
  auto hs2 = host_session(host);
  auto cev2 = std::move(*again->take_events());
  auto hev2 = std::move(*hs2.take_events());
  talk(*again, cev2, hs2, hev2, 2);
  again->close();
}

TEST(ClientAndHost, RefusalsReachTheClientAsErrors) {
  ServiceProcess svc(hosttest::roomy());
  Host host(Host::config(svc));
  auto stranger = generate_identity();
  auto r = connect_to(client_config(svc, stranger, host));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::rejected("not_paired"));

  // The owner says no.
  auto link = pairing::PairLink::parse(host.node->begin_pairing()).value();
  auto cfg = client_config(svc, stranger, host);
  cfg.pair_secret = SecretBytes(link.secret);
  auto denied = std::async(std::launch::async, [&] { return connect_to(std::move(cfg)); });
  host.event_of<host::HostEvent::PairRequest>();
  host.node->deny_pairing(stranger.device_id);
  auto d = denied.get();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), Error::rejected("pairing_denied"));
}

TEST(ClientAndHost, TheSessionOutlivesTheLossOfTheClientsServiceSocket) {
  auto lines = vztest::capture_log("derurid::client");
  ServiceProcess svc(hosttest::roomy());
  auto me = generate_identity();
  Host host(Host::config(svc, {{me.device_id, "my laptop"}}));
  auto cfg = client_config(svc, me, host);
  cfg.limits.pump = {200ms, 600ms};  // this side notices a silent service quickly
  auto r = connect_to(std::move(cfg));
  ASSERT_TRUE(r.ok()) << r.error().description();
  auto hs = host_session(host);
  auto cev = std::move(*r->take_events());
  auto hev = std::move(*hs.take_events());
  talk(*r, cev, hs, hev, 1);

  // The service stops answering for a while: the client gives its socket up, and once the
  // service is back, rejoins with a resuming hello that the host answers for the same session.
  ::kill(svc.pid(), SIGSTOP);
  EXPECT_TRUE(lines->has("lost the service socket (None)"));
  ::kill(svc.pid(), SIGCONT);
  EXPECT_TRUE(lines->has("rejoined the service: relay is back"));
  talk(*r, cev, hs, hev, 2);
  EXPECT_FALSE(r->connection().end());
  r->close();
  EXPECT_EQ(next_of(hev, Kind::Closed).reason, "closed_by_peer");
}

}  // namespace
