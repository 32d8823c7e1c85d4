// The host node through the real service: pairing with the owner's approval, refusals and
// their reasons, hello checks, connection set-up, replacement, removal and shutdown, and the
// service's own refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <thread>

#include "tests/service/LogLines.h"
#include "tests/service/host_fixture.h"
#include "tests/support/Wait.h"

namespace {

using namespace hosttest;
using Kind = session::SessionEvent::Kind;
using HE = host::HostEvent;

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

TEST(HostNode, PairsWithTheOwnersApprovalThenConnectsByIdentityAlone) {
  auto host_log = vztest::capture_log("derurid::host");
  ServiceProcess svc(roomy());
  Host host(Host::config(svc));
  auto link = host.node->begin_pairing();
  auto parsed = pairing::PairLink::parse(link).value();
  EXPECT_EQ(parsed.host_id, host.id);
  EXPECT_EQ(parsed.service_url, svc.base_url());  // trimmed
  EXPECT_EQ(parsed.host_name, "Office Mac");
  EXPECT_TRUE(host.status_where([](auto& s) { return s.pairing_open; }).service_connected);

  Device tablet;
  auto pending = host.hello_async(tablet, {.secret = parsed.secret});
  auto request = host.event_of<HE::PairRequest>();
  EXPECT_EQ(request.device, (PairedDevice{tablet.hex(), "tablet"}));
  EXPECT_EQ(request.code, pairing::pair_code(host.id, tablet.id->id()));

  host.node->approve_pairing("  " + upper(tablet.hex()) + "\t");
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready)
      << "the host's log:\n" << host_log->text() << "the service's log:\n" << svc.log();
  Reply welcome = pending.get();
  ASSERT_EQ(welcome.kind, Reply::Kind::Welcome);
  EXPECT_EQ(welcome.text, "Office Mac");

  {
    RelayedClient client(welcome.socket);
    auto cs = client.open(*tablet.id, host.id);
    EXPECT_EQ(host.event_of<HE::Paired>().device, (PairedDevice{tablet.hex(), "tablet"}));
    auto hs = host.event_of<HE::Session>().session;
    EXPECT_EQ(hs.peer(), (PairedDevice{tablet.hex(), "tablet"}));
    auto st = host.status_where([](auto& s) { return s.sessions == 1; });
    EXPECT_FALSE(st.pairing_open);  // the pairing is complete: the window is gone

    // Control messages both ways over the relay.
    auto hev = std::move(*hs.take_events());
    auto cev = std::move(*cs.take_events());
    ASSERT_TRUE(run(cs.send_control(bytes("ping"))).ok());
    EXPECT_EQ(next_of(hev, Kind::Control).data, bytes("ping"));
    ASSERT_TRUE(run(hs.send_control(bytes("pong"))).ok());
    EXPECT_EQ(next_of(cev, Kind::Control).data, bytes("pong"));

    cs.close();
    EXPECT_EQ(next_of(hev, Kind::Closed).reason, "closed_by_peer");
    host.status_where([](auto& s) { return s.sessions == 0; });
  }

  // Paired now: the same device comes in by its identity alone, and the link is used up.
  Reply again = host.hello(tablet);
  ASSERT_EQ(again.kind, Reply::Kind::Welcome);
  RelayedClient client(again.socket);
  auto cs = client.open(*tablet.id, host.id);
  auto hs = host.event_of<HE::Session>().session;
  for (auto& e : host.drain()) EXPECT_FALSE(e.as<HE::Paired>());
  EXPECT_EQ(host.hello(Device{}, {.secret = parsed.secret}).text, "pairing_closed");
}

TEST(HostNode, RefusalsCarryTheirReasons) {
  ServiceProcess svc(roomy());
  Host host(Host::config(svc));
  Device a, b, c, d;
  pairing::Secret stray{};

  auto refused = [&](const Device& dev, const Device::Hello& h, const std::string& reason) {
    Reply r = host.hello(dev, h);
    EXPECT_EQ(r.kind, Reply::Kind::Reject) << reason;
    EXPECT_EQ(r.text, reason);
    Reply end = run(read_reply(r.socket, host.id, dev.id->id(), h.nonce));  // then kicked
    EXPECT_EQ(end.code, std::optional<std::uint16_t>(4003)) << reason;
  };
  refused(a, {}, "not_paired");
  refused(a, {.secret = stray}, "pairing_closed");  // no window

  auto secret = secret_of(host.node->begin_pairing());
  refused(a, {.secret = stray}, "bad_pairing");

  // The owner says no: the window is used up.
  auto waiting = host.hello_async(b, {.secret = secret});
  host.event_of<HE::PairRequest>();
  host.node->deny_pairing(c.hex());  // not the one waiting: nothing happens
  host.node->deny_pairing(b.hex());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get().text, "pairing_denied");
  EXPECT_EQ(host.event_of<HE::PairRequestEnded>().device_id, b.hex());
  EXPECT_FALSE(host.node->status().pairing_open);
  refused(b, {.secret = secret}, "pairing_closed");

  // A second device with the same link: both are refused and the window is cancelled.
  secret = secret_of(host.node->begin_pairing());
  waiting = host.hello_async(c, {.secret = secret});
  host.event_of<HE::PairRequest>();
  refused(d, {.secret = secret}, "pairing_contested");
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get().text, "pairing_contested");
  EXPECT_FALSE(host.node->status().pairing_open);

  // A new window replaces a waiting request with "pairing_closed".
  secret = secret_of(host.node->begin_pairing());
  waiting = host.hello_async(c, {.secret = secret});
  host.event_of<HE::PairRequest>();
  secret = secret_of(host.node->begin_pairing());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get().text, "pairing_closed");
  EXPECT_TRUE(host.node->status().pairing_open);
}

TEST(HostNode, OwnerSilenceAndTheWindowsEnd) {
  ServiceProcess svc(roomy());
  Host host(Host::quick_pairing(svc, 2500ms));
  auto secret = secret_of(host.node->begin_pairing());
  Device a, b;

  Reply r = host.hello(a, {.secret = secret});
  EXPECT_EQ(r.text, "pairing_timeout");
  EXPECT_EQ(host.event_of<HE::PairRequestEnded>().device_id, a.hex());
  // The window stays open and claimed: its claimer may try again, another device may not.
  EXPECT_TRUE(host.node->status().pairing_open);
  EXPECT_EQ(host.hello(b, {.secret = secret}).text, "pairing_contested");

  EXPECT_FALSE(host.node->status().pairing_open);  // cancelled by the contest
  secret = secret_of(host.node->begin_pairing());
  host.status_where([](auto& s) { return s.pairing_open; });
  auto st = host.status_where([](auto& s) { return !s.pairing_open; });  // the window's end
  EXPECT_TRUE(st.service_connected);
  EXPECT_EQ(host.hello(a, {.secret = secret}).text, "pairing_closed");
}

TEST(HostNode, HelloChecksIgnoreAndKickBadHellos) {
  ServiceProcess svc(roomy());
  Device known;
  const std::uint64_t now = util::now_ms();
  auto cfg = Host::config(svc);
  cfg.paired = {{"not an id", "x"}, {known.hex(), "old name"}, {" " + upper(known.hex()), "iPad"}};
  cfg.timing.wall_ms = [now] { return now; };
  cfg.timing.join_grace = 300ms;
  cfg.timing.admission_limit = 1500ms;
  Host host(std::move(cfg));

  struct Case {
    const char* what;
    Device::Hello hello;
    Reply::Kind want;
  } cases[] = {
      {"120 s behind", {.ts = now - 120'000}, Reply::Kind::Welcome},
      {"120 s ahead", {.ts = now + 120'000}, Reply::Kind::Welcome},
      {"stale", {.ts = now - 120'001}, Reply::Kind::Closed},
      {"stale ahead", {.ts = now + 120'001}, Reply::Kind::Closed},
      {"tampered signature", {.tamper = [](wire::Hello& h) { h.sig[5] = h.sig[5] == '0' ? '1' : '0'; }}, Reply::Kind::Closed},
      {"tampered name", {.tamper = [](wire::Hello& h) { h.name = "mallory"; }}, Reply::Kind::Closed},
      {"other version", {.tamper = [](wire::Hello& h) { h.v = 2; }}, Reply::Kind::Closed},
  };
  for (auto& c : cases) {
    Reply r = host.hello(known, c.hello);
    EXPECT_EQ(r.kind, c.want) << c.what;
    if (c.want == Reply::Kind::Closed) {
      EXPECT_EQ(r.code, std::optional<std::uint16_t>(4003)) << c.what;
    }
  }

  // The same hello again from another socket: a replay, kicked without an answer.
  Device::Hello once{.ts = now};
  ASSERT_EQ(host.hello(known, once).kind, Reply::Kind::Welcome);
  Reply replay = host.hello(known, once);
  EXPECT_EQ(replay.kind, Reply::Kind::Closed);
  EXPECT_EQ(replay.code, std::optional<std::uint16_t>(4003));

  // A joiner that says nothing is kicked after its grace.
  auto silent = run(join_room(host.join_url));
  Reply end = run(read_reply(silent, host.id, known.id->id(), {}));
  EXPECT_EQ(end.code, std::optional<std::uint16_t>(4003));

  // A welcomed device that stays in the room but never connects loses its link.
  Reply kept = host.hello(known);
  ASSERT_EQ(kept.kind, Reply::Kind::Welcome);
  EXPECT_GT(host.links(), 0u);
  vztest::waitUntil([&] { return host.links() == 0; });
  EXPECT_EQ(host.links(), 0u);
}

TEST(HostNode, ConnectionSetUpChecksTheDeviceAndItsControlStream) {
  ServiceProcess svc(roomy());
  Device p;
  auto cfg = Host::config(svc, {{p.hex(), "phone"}});
  cfg.timing.control_limit = 500ms;
  Host host(std::move(cfg));

  Reply w = host.hello(p);
  ASSERT_EQ(w.kind, Reply::Kind::Welcome);
  RelayedClient client(w.socket);

  // Another identity on the welcomed route fails the pinned handshake.
  Identity stranger = Identity::generate();
  EXPECT_TRUE(client.dial(stranger, host.id).second);

  // The right device without a control stream is closed with code 1.
  auto [conn, end] = client.dial(*p.id, host.id);
  ASSERT_FALSE(end);
  auto closed = run(conn.closed());
  EXPECT_EQ(closed.kind, quic::ConnEnd::Kind::ApplicationClosed);
  EXPECT_EQ(closed.code, session::kCodeError);

  // The link survived both: the device may try again while it stays in the room.
  auto cs = client.open(*p.id, host.id);
  auto hs = host.event_of<HE::Session>().session;
  EXPECT_EQ(hs.peer(), (PairedDevice{p.hex(), "tablet"}));  // the name it says hello with
  EXPECT_EQ(host.node->status().sessions, 1u);
}

TEST(HostNode, NewerSessionsReplaceOlderOnesUnlessKept) {
  ServiceProcess svc(roomy());
  Device p;
  Host host(Host::config(svc, {{p.hex(), "phone"}}));

  auto connect = [&](std::unique_ptr<RelayedClient>& holder) {
    Reply w = host.hello(p);
    EXPECT_EQ(w.kind, Reply::Kind::Welcome);
    holder = std::make_unique<RelayedClient>(w.socket);
    auto s = holder->open(*p.id, host.id);
    host.event_of<HE::Session>();
    return std::move(*s.take_events());
  };
  std::unique_ptr<RelayedClient> c1, c2, c3;
  auto first = connect(c1);
  auto second = connect(c2);
  EXPECT_EQ(next_of(first, Kind::Closed).reason, "replaced");

  host.node->set_keep_older_sessions(true);
  auto third = connect(c3);
  host.status_where([](auto& s) { return s.sessions == 2; });

  // Unpaired while running: the sessions end with "not_paired".
  host.node->set_paired({{"  ", "nobody"}});
  EXPECT_EQ(next_of(second, Kind::Closed).reason, "not_paired");
  EXPECT_EQ(next_of(third, Kind::Closed).reason, "not_paired");
  host.status_where([](auto& s) { return s.sessions == 0; });
  EXPECT_EQ(host.hello(p).text, "not_paired");
}

TEST(HostNode, ShutdownEndsSessionsAndTheRoom) {
  ServiceProcess svc(roomy());
  Device p;
  Host host(Host::config(svc, {{p.hex(), "phone"}}));
  Reply w = host.hello(p);
  RelayedClient client(w.socket);
  auto cs = client.open(*p.id, host.id);
  auto cev = std::move(*cs.take_events());
  host.event_of<HE::Session>();

  host.node->shutdown();
  host.node->shutdown();
  EXPECT_EQ(next_of(cev, Kind::Closed).reason, "host_shutdown");
  host.status_where([](auto& s) { return !s.service_connected; });
  EXPECT_EQ(host.node->status().sessions, 0u);
}

TEST(HostNode, ResumeRejoinsAnOpenSessionOnly) {
  ServiceProcess svc(roomy());
  Device p, q;
  Host host(Host::config(svc, {{p.hex(), "phone"}, {q.hex(), "pad"}}));
  Reply w = host.hello(p);
  RelayedClient client(w.socket);
  auto cs = client.open(*p.id, host.id);
  host.event_of<HE::Session>();

  EXPECT_EQ(host.hello(p, {.resume = true}).kind, Reply::Kind::Welcome);
  EXPECT_EQ(host.hello(q, {.resume = true}).text, "no_session");
}

TEST(HostNode, ServiceRefusalsShowInTheStatus) {
  ServiceProcess svc(roomy());
  {
    // A host clock ten minutes behind: the service refuses the authorization.
    auto cfg = Host::config(svc);
    cfg.timing.wall_ms = [] { return util::now_ms() - 600'000; };
    Host skewed(std::move(cfg), false);
    auto st = skewed.status_where([](auto& s) { return s.service_error.has_value(); });
    EXPECT_EQ(st.service_error, std::optional<std::string>("forbidden"));
    EXPECT_FALSE(st.service_connected);
  }
  // Another host with the same identity takes the room: the first one stops for good.
  auto cfg = Host::config(svc);
  SecretBytes secret = cfg.identity_secret;
  Host first(std::move(cfg));
  auto cfg2 = Host::config(svc);
  cfg2.identity_secret = secret;
  Host second(std::move(cfg2));
  auto st = first.status_where([](auto& s) { return s.service_error.has_value(); });
  EXPECT_EQ(st.service_error, std::optional<std::string>("replaced"));
  EXPECT_FALSE(st.service_connected);
  EXPECT_TRUE(second.node->status().service_connected);
}

TEST(HostNode, PerAddressLimitsAreSaidAsSuchAndBackedOffFrom) {
  // One room per address: a second host from the same address (as behind a carrier-grade
  // NAT) is refused with 429 and keeps trying, further and further apart.
  auto args = roomy();
  args.insert(args.end(), {"--rooms-per-address", "1"});
  ServiceProcess svc(args);
  auto lines = vztest::capture_log("derurid::host");
  const auto before = lines->text().size();  // earlier tests' lines
  Host first(Host::config(svc));
  const auto started = std::chrono::steady_clock::now();
  Host second(Host::config(svc), false);
  // Delays of about 0.25, 0.5, 1, 1 and 2 s: at most six attempts in the first 3 s.
  std::this_thread::sleep_until(started + 3s);
  const auto log = svc.log();
  std::size_t refusals = 0;
  for (auto at = log.find(": too_many_rooms"); at != std::string::npos; at = log.find(": too_many_rooms", at + 1))
    ++refusals;
  EXPECT_GE(refusals, 2u);
  EXPECT_LE(refusals, 6u);
  EXPECT_TRUE(lines->has("the service refused: too many connections from this address (too_many_rooms)"))
      << lines->text();
  // Not said as an unreachable service. (A host of an earlier test in this process may still be
  // finishing its shutdown and say its own service is unreachable: that one is no refusal.)
  EXPECT_EQ(lines->text().find("couldn't reach the service: Refused", before), std::string::npos) << lines->text();
  EXPECT_FALSE(second.node->status().service_connected);
  EXPECT_EQ(second.node->status().service_error, std::optional<std::string>("too_many_rooms"));
}

TEST(HostNode, TooManyAttemptsAreSaidAsSuchAndShownInTheStatus) {
  // One attempt per address, refilled once in 100 s: the first host takes it.
  ServiceProcess svc({"--attempt-rate", "0.01", "--attempt-burst", "1"});
  auto lines = vztest::capture_log("derurid::host");
  Host first(Host::config(svc));
  Host second(Host::config(svc), false);
  auto st = second.status_where([](auto& s) { return s.service_error.has_value(); });
  EXPECT_EQ(st.service_error, std::optional<std::string>("rate_limited"));
  EXPECT_FALSE(st.service_connected);
  EXPECT_TRUE(lines->has("the service refused: too many attempts (rate_limited)")) << lines->text();
}

TEST(HostNode, LosingTheServiceWithdrawsARequestAndReconnects) {
  ServiceProcess svc(roomy());
  auto cfg = Host::config(svc);
  cfg.timing.pump = {200ms, 600ms};  // a silent service counts as lost quickly
  Host host(std::move(cfg));
  auto secret = secret_of(host.node->begin_pairing());
  Device a;
  auto waiting = host.hello_async(a, {.secret = secret});
  host.event_of<HE::PairRequest>();

  ::kill(svc.pid(), SIGSTOP);
  EXPECT_EQ(host.event_of<HE::PairRequestEnded>().device_id, a.hex());
  host.status_where([](auto& s) { return !s.service_connected; });
  EXPECT_EQ(host.node->status().service_error, std::nullopt);
  ::kill(svc.pid(), SIGCONT);
  auto st = host.status_where([](auto& s) { return s.service_connected; }, 30s);
  EXPECT_TRUE(st.pairing_open);  // the window itself stays
}

TEST(HostNode, StatusEventsOnlyOnChange) {
  ServiceProcess svc(roomy());
  Host host(Host::config(svc));
  auto statuses = [&] {
    int n = 0;
    for (auto& e : host.drain()) n += e.as<HE::Status>() != nullptr;
    return n;
  };
  host.node->cancel_pairing();
  host.node->cancel_pairing();
  EXPECT_EQ(statuses(), 0);
  host.node->begin_pairing();
  EXPECT_EQ(statuses(), 1);
  host.node->begin_pairing();  // a new window, still open
  host.node->approve_pairing("not hex");
  host.node->deny_pairing(std::string(64, 'a'));
  EXPECT_EQ(statuses(), 0);
  host.node->cancel_pairing();
  EXPECT_EQ(statuses(), 1);
  EXPECT_FALSE(host.node->status().pairing_open);
}

TEST(HostNode, StartRefusesBadConfigurations) {
  auto cfg = [] {
    host::HostConfig c;
    c.service_url = "https://rv.example.org";
    c.identity_secret = generate_identity().secret;
    c.force_relay = true;
    return c;
  };
  auto short_seed = cfg();
  short_seed.identity_secret = SecretBytes(Bytes(31, 1));
  auto r = host::HostNode::start(std::move(short_seed));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::invalid("an identity secret is 32 bytes"));
  auto plain = cfg();
  plain.service_url = "http://rv.example.org";
  r = host::HostNode::start(std::move(plain));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::Invalid);
}

}  // namespace
