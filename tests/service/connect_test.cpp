// The client's connect and signalling task through the real service, against a host the
// test plays with the library's own pieces (tests/service/ScriptedHost.h).
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "link/src/connect.h"
#include "link/src/log.h"
#include "link/src/pairing.h"
#include "tests/service/LogLines.h"
#include "tests/service/ScriptedHost.h"

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace connect_test {

namespace {

using namespace derurid;
using namespace std::chrono_literals;
using session::SessionEvent;
using vztest::run;
using vztest::ScriptedHost;
using vztest::ServiceProcess;
using Kind = SessionEvent::Kind;

// This device: a fresh identity and its secret.
struct Me {
  GeneratedIdentity gen = generate_identity();
  identity::DeviceId id() const { return identity::DeviceId::parse(gen.device_id).value(); }
};

client::ClientConfig config_for(const std::string& url, const Me& me, const identity::DeviceId& host) {
  client::ClientConfig c;
  c.service_url = url;
  c.identity_secret = me.gen.secret;
  c.device_name = "my laptop";
  c.host_id = host.to_hex();
  c.force_relay = true;
  c.limits.hello = 1500ms;
  c.limits.handshake = 3s;
  return c;
}

// (A result is not default-constructible, as the runner needs: it comes boxed.)
rt::Task<std::optional<Result<session::Session>>> boxed_connect(client::ClientConfig c) {
  std::optional<Result<session::Session>> r = co_await client::connect(std::move(c));
  co_return r;
}
// A client with a UDP socket that gathers only its loopback candidate.
client::ClientConfig loopback_config(const ServiceProcess& svc, const Me& me, const identity::DeviceId& host,
                                     rt::Duration cands_interval) {
  auto c = config_for(svc.base_url(), me, host);
  c.force_relay = false;
  c.allow_loopback = true;
  c.loopback_only = true;
  c.cands_interval = cands_interval;
  return c;
}

Result<session::Session> connect_to(client::ClientConfig c) { return *run(boxed_connect(std::move(c))); }

// The next event of a kind (or the end), skipping the others.
SessionEvent next(rt::Receiver<SessionEvent>& rx, Kind kind, std::chrono::seconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<rt::Duration>(until - std::chrono::steady_clock::now());
    if (left <= 0s) throw std::runtime_error("no such event");
    auto e = run(rt::timeout(left, rx.recv()));
    if (!e || !*e) throw std::runtime_error("no such event");
    if ((*e)->kind == kind || (*e)->kind == Kind::Closed) return std::move(**e);
  }
}

// A control message from one session arrives at the other.
bool control_arrives(session::Session& from, rt::Receiver<SessionEvent>& to, std::uint8_t tag) {
  if (!run(from.send_control(Bytes{tag, 1, 2})).ok()) return false;
  auto e = next(to, Kind::Control);
  return e.kind == Kind::Control && e.data == Bytes{tag, 1, 2};
}

TEST(ClientConnect, ArgumentsAreCheckedBeforeAnyNetwork) {
  Me me;
  auto host = identity::Identity::generate();
  // Port 9 on this computer: nothing may be tried there before the checks fail.
  const std::string url = "http://127.0.0.1:9";
  struct Case {
    const char* what;
    std::function<void(client::ClientConfig&)> change;
    std::string text;
  } cases[] = {
      {"short secret", [](auto& c) { c.identity_secret = SecretBytes(Bytes(31, 1)); },
       "invalid: an identity secret is 32 bytes"},
      {"63 digits", [&](auto& c) { c.host_id = host.id().to_hex().substr(1); }, "invalid: a device id is 64 hex digits"},
      {"own id", [&](auto& c) { c.host_id = me.gen.device_id; }, "invalid: the host id is this device's own"},
      {"plain http elsewhere", [](auto& c) { c.service_url = "http://example.com"; },
       "invalid: the service URL must be https:// (http:// only to this computer): http://example.com"},
      {"short pairing secret", [](auto& c) { c.pair_secret = SecretBytes(Bytes(15, 7)); },
       "invalid: a pairing secret is 16 bytes"},
  };
  for (auto& c : cases) {
    auto cfg = config_for(url, me, host.id());
    c.change(cfg);
    auto r = connect_to(std::move(cfg));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().description(), c.text) << c.what;
  }
}

TEST(ClientConnect, HandshakeFailuresMapOntoErrors) {
  using K = quic::ConnEnd::Kind;
  const Error refused = Error::rejected("the host refused this device's certificate");
  struct Case {
    quic::ConnEnd end;
    Error want;
  } cases[] = {
      {{K::LocalTransport, 0x12a, "invalid peer certificate: unexpected device id"},
       Error::rejected("the host's identity did not match")},
      {{K::LocalTransport, 0x1, "internal"}, Error::closed("error")},
      {{K::PeerTransport, 0x100}, refused},
      {{K::PeerTransport, 0x1FF}, refused},
      {{K::PeerTransport, 0x0D}, refused},
      {{K::PeerTransport, 0x200}, Error::closed("error")},
      {{K::PeerTransport, 0x2}, Error::closed("error")},
      {{K::TimedOut, 0, "", true}, Error::timed_out()},
      {{K::TimedOut, 0, "", false}, Error::timed_out()},  // an idle time-out before the handshake is done
      {{K::ApplicationClosed, 2}, Error::closed("not_paired")},
      {{K::Reset}, Error::closed("timed_out")},
      {{K::VersionMismatch}, Error::closed("error")},
  };
  for (auto& c : cases) EXPECT_EQ(client::handshake_error(c.end), c.want) << c.end.text();
}

TEST(ClientConnect, ReturnsARunningSessionOverTheRelayAndStopsOneSecondAfterItsEnd) {
  ServiceProcess svc;
  ScriptedHost host;
  host.st->name = "Office\u202E Mac";
  host.start(svc);
  Me me;
  auto cfg = config_for(svc.base_url(), me, host.id());
  cfg.host_id = " " + host.id().to_hex() + "\n";  // blanks around the id are fine
  pairing::Secret secret{};
  secret[0] = 42;
  cfg.pair_secret = SecretBytes(secret);
  auto r = connect_to(std::move(cfg));
  ASSERT_TRUE(r.ok()) << r.error().description();
  session::Session s = r.value();
  EXPECT_EQ(s.peer(), (PairedDevice{host.id().to_hex(), "Office Mac"}));
  auto ev = std::move(*s.take_events());
  EXPECT_EQ(next(ev, Kind::Path).path, PathKind::Relay);

  // The hello carried this device's name and the pairing proof.
  {
    std::lock_guard lk(host.st->mu);
    ASSERT_EQ(host.st->hellos.size(), 1u);
    EXPECT_EQ(host.st->hellos[0].id, me.id());
    EXPECT_EQ(host.st->hellos[0].name, "my laptop");
    EXPECT_EQ(host.st->hellos[0].pair, pairing::proof(secret, host.id(), me.id()));
    EXPECT_FALSE(host.st->hellos[0].resume);
  }

  // Both directions of the control stream travel over the relay.
  auto hs = host.session(0);
  ASSERT_TRUE(hs);
  auto hev = std::move(*hs->take_events());
  EXPECT_TRUE(control_arrives(s, hev, 1));
  EXPECT_TRUE(control_arrives(*hs, ev, 2));

  // The session's end stops the signalling task a second later: its socket leaves the room.
  s.close();
  EXPECT_EQ(next(ev, Kind::Closed).reason, "closed");
  const auto closed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(host.someone_left());
  EXPECT_GT(std::chrono::steady_clock::now() - closed_at, 800ms);
  EXPECT_EQ(next(hev, Kind::Closed).reason, "closed_by_peer");
}

TEST(ClientConnect, FailuresComeBackAsLibraryErrors) {
  ServiceProcess svc;
  Me me;
  struct Case {
    const char* what;
    std::function<void(ScriptedHost&)> script;  // none: no host in the room
    Error want;
    bool socket_left = false;  // the join socket left the room after the failure
  } cases[] = {
      {"no host", nullptr, Error::host_offline()},
      {"rejected", [](ScriptedHost& h) { h.st->reject = [](auto&) { return std::optional<std::string>("not_paired"); }; },
       Error::rejected("not_paired")},
      {"no answer", [](ScriptedHost& h) { h.st->silent = true; }, Error::timed_out()},
      {"another host's certificate",
       [](ScriptedHost& h) { h.st->quic_identity.emplace(identity::Identity::generate()); },
       Error::rejected("the host's identity did not match"), true},
      {"this device refused", [](ScriptedHost& h) { h.st->expect_client = identity::Identity::generate().id(); },
       Error::rejected("the host refused this device's certificate"), true},
      {"stalled relay", [](ScriptedHost& h) { h.st->drop_relay = true; }, Error::timed_out(), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHost host;
    if (c.script) {
      c.script(host);
      host.start(svc);
    }
    auto r = connect_to(config_for(svc.base_url(), me, host.id()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want) << r.error().description();
    if (c.socket_left) {
      // The connection's tasks were stopped: the signalling task closed its socket.
      EXPECT_TRUE(host.someone_left());
    }
  }

  // The service itself is gone.
  const std::string url = svc.base_url();
  auto host = identity::Identity::generate();
  svc.stop();
  auto r = connect_to(config_for(url, me, host.id()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::ServiceUnreachable) << r.error().description();
}

TEST(ClientSignalling, CandidateListsTravelBothWaysAndTheSessionGoesDirect) {
  ServiceProcess svc;
  ScriptedHost host;
  host.st->path_manager = true;
  host.start(svc);
  Me me;
  auto r = connect_to(loopback_config(svc, me, host.id(), 1s));
  ASSERT_TRUE(r.ok()) << r.error().description();
  auto ev = std::move(*r->take_events());
  EXPECT_EQ(next(ev, Kind::Path).path, PathKind::Relay);
  EXPECT_EQ(next(ev, Kind::Path).path, PathKind::Loopback);
  // The client's own list reaches the host too (the host may have found the path first).
  EXPECT_TRUE(vztest::waitUntil([&] {
    std::lock_guard lk(host.st->mu);
    return !host.st->cands.empty();
  }));
  r->close();
}

TEST(ClientSignalling, RejoinsAfterTheSocketIsLostAndBringsTheRelayBack) {
  auto lines = vztest::capture_log("derurid::client");
  ServiceProcess svc;
  ScriptedHost host;
  host.start(svc);
  Me me;
  // A client that publishes candidates but never finds the host's (it sends none).
  auto cfg = loopback_config(svc, me, host.id(), 60s);
  cfg.limits.pump = {200ms, 600ms};
  auto r = connect_to(std::move(cfg));
  ASSERT_TRUE(r.ok()) << r.error().description();
  session::Session s = r.value();
  auto ev = std::move(*s.take_events());
  auto hs = host.session(0);
  ASSERT_TRUE(hs);
  auto hev = std::move(*hs->take_events());
  auto cands_seen = [&] {
    std::lock_guard lk(host.st->mu);
    return host.st->cands.size();
  };
  ASSERT_TRUE(vztest::waitUntil([&] { return cands_seen() >= 1; }));

  // The host sends the socket away (4003): a resuming hello gets the relay back.
  const auto before = cands_seen();
  host.kick();
  EXPECT_TRUE(lines->has("lost the service socket (Some(4003)): the relay is down, rejoining"));
  EXPECT_TRUE(lines->has("rejoined the service: relay is back"));
  {
    std::lock_guard lk(host.st->mu);
    ASSERT_EQ(host.st->hellos.size(), 2u);
    EXPECT_TRUE(host.st->hellos[1].resume);
    EXPECT_FALSE(host.st->hellos[1].pair);
  }
  EXPECT_TRUE(control_arrives(s, hev, 3));
  EXPECT_TRUE(control_arrives(*hs, ev, 4));
  // The path manager was asked for its list again at once, long before its interval.
  EXPECT_TRUE(vztest::waitUntil([&] { return cands_seen() > before; }, 5s));

  // The service goes silent: the keep-alive notices, and the rejoin waits for it to return.
  const auto before_silence = lines->text().size();
  ::kill(svc.pid(), SIGSTOP);
  EXPECT_TRUE(lines->has("lost the service socket (None): the relay is down, rejoining", 10s, before_silence));
  ::kill(svc.pid(), SIGCONT);
  EXPECT_TRUE(vztest::waitUntil([&] {
    std::lock_guard lk(host.st->mu);
    return host.st->hellos.size() >= 3;
  }));
  EXPECT_TRUE(control_arrives(s, hev, 5));
  s.close();
}

TEST(ClientSignalling, AHostThatForgotTheSessionEndsItAsTimedOut) {
  ServiceProcess svc;
  ScriptedHost host;
  host.st->reject = [](const wire::CheckedHello& h) -> std::optional<std::string> {
    if (h.resume) return "no_session";
    return std::nullopt;
  };
  host.start(svc);
  Me me;
  auto r = connect_to(config_for(svc.base_url(), me, host.id()));
  ASSERT_TRUE(r.ok()) << r.error().description();
  auto ev = std::move(*r->take_events());
  ASSERT_TRUE(host.session(0));
  // (The client's close cannot reach the host: the relay is down. Its session times out.)
  host.kick();
  EXPECT_EQ(next(ev, Kind::Closed).reason, "timed_out");
  EXPECT_EQ(r->connection().end()->code, session::kCodeError);
  EXPECT_EQ(r->connection().end()->reason, "the host ended the session");
}

// A host whose room the service dropped is lost within seconds when nothing answers from it,
// and keeps its session while its direct path does, however quiet the session itself.
TEST(ClientSignalling, AHostThatLeftTheServiceIsLostOnlyWhenNothingAnswersFromIt) {
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "on a direct path" : "on the relay only");
    ServiceProcess svc;
    ScriptedHost host;
    host.st->path_manager = direct;
    host.start(svc);
    Me me;
    auto cfg = direct ? loopback_config(svc, me, host.id(), 1s) : config_for(svc.base_url(), me, host.id());
    auto r = connect_to(std::move(cfg));
    ASSERT_TRUE(r.ok()) << r.error().description();
    auto ev = std::move(*r->take_events());
    if (direct) {
      EXPECT_EQ(next(ev, Kind::Path).path, PathKind::Relay);
      EXPECT_EQ(next(ev, Kind::Path).path, PathKind::Loopback);
    }
    auto hs = host.session(0);
    ASSERT_TRUE(hs);
    auto hev = std::move(*hs->take_events());

    const auto left = std::chrono::steady_clock::now();
    host.leave_service();
    if (!direct) {
      EXPECT_EQ(next(ev, Kind::Closed, 8s).reason, "timed_out");
      EXPECT_LT(std::chrono::steady_clock::now() - left, 5s);
      continue;
    }
    std::this_thread::sleep_for(5s);
    EXPECT_FALSE(r->connection().end());
    EXPECT_TRUE(control_arrives(*r, hev, 7));
    r->close();
  }
}

// The task on its own: what it does with the service's texts, and its stop flag.
struct Parts {
  std::shared_ptr<mux::Mux> mux;
  std::shared_ptr<mux::Route> route = mux::Route::make(mux::synthetic(1));
  rt::Receiver<path::PathCmd> commands;
  std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> stop = rt::watch(false);
  client::Signalling sig;

  Parts(client::Hello hello, std::optional<signal::Socket> socket)
      : mux(mux::Mux::create(std::nullopt, rt::channel<mux::RelayPacket>(1).first).value()),
        sig(make(std::move(hello), std::move(socket))) {}
  ~Parts() { mux->close(); }

  client::Signalling make(client::Hello hello, std::optional<signal::Socket> socket) {
    auto cmd = rt::channel<path::PathCmd>(path::kCommandQueue);
    commands = std::move(cmd.second);
    mux->add_route(route);
    return client::Signalling{std::move(socket), std::move(hello), mux, route, std::move(cmd.first),
                              std::make_shared<client::ConnectionCell>(), std::make_shared<rt::OnceText>(),
                              rt::channel<mux::RelayPacket>(8).second, rt::unbounded<std::string>().second,
                              stop.second, signal::Backoff{}, signal::PumpTimes{}};
  }
};

client::Hello hello_for(const ServiceProcess& svc, const ScriptedHost& host) {
  client::Hello h;
  h.name = "my laptop";
  h.url = signal::socket_url(signal::check_service_url(svc.base_url()).value(), host.id().room(), true);
  h.identity = std::make_shared<identity::Identity>(identity::Identity::generate());
  h.host = host.id();
  return h;
}

rt::Task<std::optional<signal::Socket>> joined_socket(client::Hello h) {
  auto r = co_await h.join(false);
  if (!r.ok()) co_return std::nullopt;
  co_return std::move(r.value().socket);
}

TEST(ClientSignalling, OnlyCandidateListsReachThePathManagerAndStopEndsTheTask) {
  ServiceProcess svc;
  ScriptedHost host;
  host.start(svc);
  auto hello = hello_for(svc, host);
  auto socket = run(joined_socket(hello));
  ASSERT_TRUE(socket);
  Parts p(hello, std::move(socket));
  auto task = rt::spawn(client::Signalling::run(std::move(p.sig)));
  ASSERT_TRUE(vztest::waitUntil([&] {
    auto bound = p.route->relay();
    return bound && !bound->has_value();  // the relay, without a peer id
  }));

  // A welcome and a hello during the session change nothing; candidate lists go through.
  const auto& me = *hello.identity;
  auto keys = path::SessionKeys::from_material(Bytes(96, 3), true);
  wire::PeerId peer;
  {
    std::lock_guard lk(host.st->mu);
    peer = *host.st->peer;
  }
  host.st->say(wire::msg_to_peer(peer, wire::welcome(host.st->id, me.id(), "x", wire::Nonce{}).to_value()));
  host.st->say(wire::msg_to_peer(peer, wire::hello(me, host.id(), "y", wire::Nonce{}, 1, std::nullopt, false).to_value()));
  host.st->say(wire::msg_to_peer(peer, wire::cands(keys.cands_key, 1, 7, {"127.0.0.1:9"}).to_value()));
  auto cmd = run(rt::timeout(5s, p.commands.recv()));
  ASSERT_TRUE(cmd && *cmd);
  ASSERT_TRUE((*cmd)->cands);
  ASSERT_TRUE((*cmd)->cands->as<wire::Cands>());
  EXPECT_EQ((*cmd)->cands->as<wire::Cands>()->round, 7u);
  EXPECT_FALSE(p.commands.try_recv());

  // Stop while the socket is in use: the pump closes it, the relay is unbound, the task ends.
  p.stop.first.send(true);
  EXPECT_TRUE(run(rt::timeout(3s, task.join())));
  EXPECT_FALSE(p.route->relay());
  EXPECT_TRUE(host.someone_left());

  // Without a socket the task waits for its back-off first; a stop then ends it without a join.
  Parts idle(hello, std::nullopt);
  auto idle_task = rt::spawn(client::Signalling::run(std::move(idle.sig)));
  idle.stop.first.send(true);
  EXPECT_TRUE(run(rt::timeout(2s, idle_task.join())));
  std::this_thread::sleep_for(500ms);
  auto seen = [&] {
    std::lock_guard lk(host.st->mu);
    return std::pair(host.st->hellos.size(), host.st->leaves.size());
  };
  EXPECT_EQ(seen().first, 1u);

  // A stop while a rejoin waits for its answer drops the join, and its socket with it.
  host.st->silent = true;
  Parts waiting(hello, std::nullopt);
  auto waiting_task = rt::spawn(client::Signalling::run(std::move(waiting.sig)));
  ASSERT_TRUE(vztest::waitUntil([&] { return seen().first == 2; }));
  const auto left = seen().second;
  waiting.stop.first.send(true);
  EXPECT_TRUE(run(rt::timeout(2s, waiting_task.join())));
  EXPECT_TRUE(vztest::waitUntil([&] { return seen().second > left; }, 3s));
}

}  // namespace

}  // namespace connect_test
