// The multiplexer with real UDP sockets on loopback: QUIC over relay batches, the move to a
// direct path, a lossy relay, the source table, probes, STUN against a real server.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/link/relayed_pair.h"

using namespace derurid;
using namespace std::chrono_literals;
using test::run;
using Kind = session::SessionEvent::Kind;

namespace {

struct Sessions {
  session::Session host, client;
  rt::Receiver<session::SessionEvent> hev, cev;
};

Sessions start_sessions(test::RelayedPair& p) {
  auto ctl = run(session::open_control_stream(p.cc));
  auto hctl = run(session::accept_control_stream(p.hc));
  EXPECT_TRUE(ctl && hctl);
  Sessions s;
  s.host = session::Session::start({p.hc, hctl->first, hctl->second, {p.client_id.id().to_hex(), "c"},
                                    rt::watch(PathKind::Relay).second, p.hmux, nullptr, nullptr, session::VideoBudget{}});
  s.client = session::Session::start({p.cc, ctl->first, ctl->second, {p.host_id.id().to_hex(), "h"},
                                      rt::watch(PathKind::Relay).second, p.cmux, nullptr, nullptr, std::nullopt});
  s.hev = std::move(*s.host.take_events());
  s.cev = std::move(*s.client.take_events());
  return s;
}

session::SessionEvent next_of(rt::Receiver<session::SessionEvent>& rx, Kind kind) {
  for (;;) {
    auto e = run(rt::timeout(15s, rx.recv()));
    if (!e || !*e) throw std::runtime_error("no event");
    if ((*e)->kind == kind || (*e)->kind == Kind::Closed) return std::move(**e);
  }
}

// Control messages, frames and datagrams across the session; control and video must all
// arrive in order, datagrams may not.
void exchange(Sessions& s, int rounds, bool datagrams_must_arrive) {
  for (int i = 0; i < rounds; ++i) {
    ASSERT_TRUE(run(s.client.send_control(Bytes(3000 + i, static_cast<std::uint8_t>(i)))).ok());
    ASSERT_EQ(s.host.send_video_frame(Bytes(20'000 + i, static_cast<std::uint8_t>(i)), i == 0), session::VideoSend::Sent);
    s.host.send_datagram(Bytes(100, static_cast<std::uint8_t>(i)));
  }
  for (int i = 0; i < rounds; ++i) {
    auto c = next_of(s.hev, Kind::Control);
    ASSERT_EQ(c.data, Bytes(3000 + i, static_cast<std::uint8_t>(i)));
    auto v = next_of(s.cev, Kind::Video);
    ASSERT_EQ(v.data, Bytes(20'000 + i, static_cast<std::uint8_t>(i)));
  }
  if (datagrams_must_arrive) {
    s.host.send_datagram(Bytes(100, 0xDD));
    // Datagrams of the rounds travel apart from the streams and may still come first.
    Bytes d = next_of(s.cev, Kind::Datagram).data;
    while (d.size() == 100 && d[0] < rounds) d = next_of(s.cev, Kind::Datagram).data;
    EXPECT_EQ(d, Bytes(100, 0xDD));
  }
}

}  // namespace

TEST(Mux, SessionOverRelayThenDirect) {
  test::RelayedPair p;
  p.connect();
  auto s = start_sessions(p);
  exchange(s, 5, true);
  EXPECT_GT(p.relay.packets.load(), 0u);

  // Direct: the relay carries nothing from here on.
  p.go_direct();
  p.relay.blocked = true;
  exchange(s, 5, true);
  EXPECT_EQ(tls::peer_device_id(p.hc), p.client_id.id());

  // Suspect: every packet goes both ways; with the direct path dead the relay alone carries it.
  p.relay.blocked = false;
  p.cmux->set_suspect(p.croute, true);
  p.hmux->set_suspect(p.hroute, true);
  p.cmux->set_direct(p.croute, mux::Addr(boost::asio::ip::make_address("127.0.0.1"), 9));  // clears suspect
  EXPECT_FALSE(p.croute->suspect());
  p.cmux->set_suspect(p.croute, true);
  auto before = p.relay.packets.load();
  exchange(s, 3, true);
  EXPECT_GT(p.relay.packets.load(), before);
}

TEST(Mux, LossyRelayKeepsControlAndVideoWholeAndInOrder) {
  test::RelayedPair p;
  p.connect();
  auto s = start_sessions(p);
  p.relay.loss_percent = 10;
  exchange(s, 30, false);
}

TEST(Mux, RelayOnlyWithoutSockets) {
  test::RelayedPair p(/*sockets=*/false);
  EXPECT_FALSE(p.cmux->udp_port());
  EXPECT_FALSE(p.cmux->has_socket());
  EXPECT_EQ(run(p.cmux->stun(mux::Addr(boost::asio::ip::make_address("127.0.0.1"), 3478))), std::nullopt);
  run(p.cmux->writable());  // always ready
  p.connect();
  auto s = start_sessions(p);
  exchange(s, 3, true);
}

TEST(Mux, SourcesRoutesAndProbes) {
  auto [tx, rx] = rt::channel<mux::RelayPacket>(16);
  auto m = mux::Mux::create(addr::dual_stack_socket().value(), tx).value();
  auto r = mux::Route::make(mux::synthetic(2));
  m->add_route(r);
  auto a = [](int n) { return mux::Addr(boost::asio::ip::make_address("10.0.0.1"), static_cast<std::uint16_t>(n)); };

  // A QUIC packet from an address that no route has accepted is dropped.
  Bytes quic_pkt(40, 0x40);
  m->on_udp(a(1), quic_pkt);
  m->set_direct(r, a(1));
  m->on_udp(a(1), quic_pkt);
  std::vector<quic::RecvDatagram> got;
  ASSERT_TRUE(run(m->recv(got, 10)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, mux::synthetic(2));

  // The 17th source evicts the oldest that is not the direct address; re-accepting moves to the end.
  for (int i = 2; i <= 17; ++i) m->allow_direct(r, a(i));
  auto src = r->accepted_sources();
  EXPECT_EQ(src.size(), 16u);
  EXPECT_EQ(src.front(), a(1));  // the direct address stays
  EXPECT_EQ(std::count(src.begin(), src.end(), a(2)), 0);
  m->allow_direct(r, a(3));
  EXPECT_EQ(r->accepted_sources().back(), a(3));

  // Relay bindings: another route taking the key moves it; removing the first leaves it.
  auto r2 = mux::Route::make(mux::synthetic(3));
  m->add_route(r2);
  m->set_relay(r, std::optional<mux::PeerId>(mux::PeerId{1, 2, 3, 4}));
  m->set_relay(r2, std::optional<mux::PeerId>(mux::PeerId{1, 2, 3, 4}));
  m->remove_route(r);
  m->deliver_relay(mux::PeerId{1, 2, 3, 4}, Bytes{0x00, 0x02, 0x41, 0x42});
  m->deliver_relay(mux::PeerId{9, 9, 9, 9}, Bytes{0x00, 0x01, 0x41});  // no route: dropped whole
  got.clear();
  ASSERT_TRUE(run(m->recv(got, 10)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, mux::synthetic(3));
  EXPECT_EQ(got[0].data, (Bytes{0x41, 0x42}));

  // A transmit to an address with no route succeeds and sends nothing.
  EXPECT_TRUE(m->send(mux::synthetic(77), Bytes(10)));

  // Probes go to the route registered under their key id, unchecked.
  auto [ptx, prx] = rt::channel<mux::ProbeIn>(4);
  m->set_probes(r2, probe::KeyId{5, 6, 7, 8}, ptx);
  auto pr = probe::build(probe::KeyId{5, 6, 7, 8}, probe::Key{}, probe::kRequest, 1);
  m->on_udp(a(40), pr);
  auto in = run(rt::timeout(2s, prx.recv()));
  ASSERT_TRUE(in && *in);
  EXPECT_EQ((*in)->from, a(40));
  m->close();
}

// Closing the multiplexer ends QUIC's intake through the relay too: a relayed packet still
// queued at the close, or one that arrives after it, never reaches QUIC.
TEST(Mux, CloseEndsTheRelayIntakeToo) {
  auto [relay_tx, relay_rx] = rt::channel<mux::RelayPacket>(16);
  auto m = mux::Mux::create(std::nullopt, relay_tx).value();
  auto r = mux::Route::make(mux::synthetic(1));
  m->add_route(r);
  m->set_relay(r, mux::RelayBinding(std::in_place));
  std::vector<quic::RecvDatagram> got;
  m->deliver_relay(std::nullopt, Bytes{0x00, 0x01, 0x41});
  ASSERT_TRUE(run(m->recv(got, 10)));
  ASSERT_EQ(got.size(), 1u);
  m->deliver_relay(std::nullopt, Bytes{0x00, 0x01, 0x42});
  m->close();
  m->deliver_relay(std::nullopt, Bytes{0x00, 0x01, 0x43});
  got.clear();
  EXPECT_EQ(run(rt::timeout(2s, m->recv(got, 10))), std::optional<bool>(false));
  EXPECT_TRUE(got.empty());
}

// A run of equal-sized datagrams handed over in one send arrives as separate packets, in
// order, whether the kernel cut it or coalesced it on the way; a suspect route also relays
// each one, and a route without a direct address relays them all.
TEST(Mux, SegmentedSendsDirectAndRelayed) {
  auto [atx, arx] = rt::channel<mux::RelayPacket>(64);
  auto [btx, brx] = rt::channel<mux::RelayPacket>(64);
  auto a = mux::Mux::create(addr::dual_stack_socket().value(), atx).value();
  auto b = mux::Mux::create(addr::dual_stack_socket().value(), btx).value();
  auto lo = [](const mux::Mux& m) { return mux::Addr(boost::asio::ip::make_address("127.0.0.1"), *m.udp_port()); };
  auto ra = mux::Route::make(mux::synthetic(1)), rb = mux::Route::make(mux::synthetic(5));
  a->add_route(ra);
  b->add_route(rb);
  a->set_direct(ra, lo(*b));
  a->set_relay(ra, std::optional<mux::PeerId>(mux::PeerId{1, 2, 3, 4}));
  b->set_direct(rb, lo(*a));

  // Each datagram of the run is distinct and looks like QUIC (bit 0x40 set).
  auto run_of = [](std::size_t count, std::size_t segment, std::size_t tail) {
    Bytes d;
    for (std::size_t i = 0; i < count; ++i) d.insert(d.end(), i + 1 < count || !tail ? segment : tail, 0x40 + i % 64);
    return d;
  };
  auto receive = [&](std::size_t n, std::chrono::milliseconds wait = 5s) {
    std::vector<quic::RecvDatagram> got;
    while (got.size() < n) {
      auto more = run(rt::timeout(wait, b->recv(got, n - got.size())));
      if (!more || !*more) break;
    }
    return got;
  };
  auto expect_split = [](const std::vector<Bytes>& pkts, const Bytes& data, std::size_t segment) {
    Bytes joined;
    for (std::size_t i = 0; i < pkts.size(); ++i) {
      EXPECT_LE(pkts[i].size(), segment);
      EXPECT_EQ(pkts[i].front(), 0x40 + i % 64) << "packet " << i;
      joined.insert(joined.end(), pkts[i].begin(), pkts[i].end());
    }
    EXPECT_EQ(joined, data);
  };

  struct Case {
    std::size_t count, segment, tail;
  } cases[] = {{1, 1200, 0}, {11, 1200, 500}, {54, 1200, 0}, {150, 300, 7}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " x " << c.segment);
    const Bytes data = run_of(c.count, c.segment, c.tail);
    ASSERT_EQ(a->send_segments(ra->address(), data, c.segment), c.count);
    auto got = receive(c.count);
    ASSERT_EQ(got.size(), c.count);
    std::vector<Bytes> pkts;
    for (auto& g : got) {
      EXPECT_EQ(g.from, rb->address());
      pkts.push_back(g.data);
    }
    expect_split(pkts, data, c.segment);
    EXPECT_FALSE(arx.try_recv());  // direct only
  }

  for (bool suspect : {true, false}) {
    SCOPED_TRACE(suspect ? "suspect" : "relay only");
    if (suspect) {
      a->set_suspect(ra, true);
    } else {
      a->set_direct(ra, std::nullopt);
    }
    const Bytes data = run_of(5, 1200, 90);
    ASSERT_EQ(a->send_segments(ra->address(), data, 1200), 5u);
    std::vector<Bytes> relayed;
    while (auto p = arx.try_recv()) {
      EXPECT_EQ(p->peer, std::optional<mux::PeerId>(mux::PeerId{1, 2, 3, 4}));
      relayed.push_back(p->packet);
    }
    ASSERT_EQ(relayed.size(), 5u);
    expect_split(relayed, data, 1200);
    EXPECT_EQ(receive(5, suspect ? 5000ms : 300ms).size(), suspect ? 5u : 0u);
  }
  a->close();
  b->close();
}

TEST(Mux, StunAgainstCoturn) {
  if (std::system("command -v turnserver >/dev/null 2>&1") != 0) GTEST_SKIP() << "turnserver (coturn) is not installed";
  // A UDP port of our own for the server, then start coturn on it, UDP only: the same number in
  // TCP may be any other program's, and a listener that cannot bind leaves coturn mute.
  auto probe_sock = addr::dual_stack_socket().value();
  int port = probe_sock.local_endpoint().port();
  probe_sock.close();
  char dir[] = "/tmp/derurid-turn-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    std::string p = std::to_string(port), pidf = std::string(dir) + "/t.pid", logf = std::string(dir) + "/t.log";
    ::execlp("turnserver", "turnserver", "-n", "--stun-only", "--no-tcp", "--listening-ip=127.0.0.1",
             ("--listening-port=" + p).c_str(), "--no-cli", "--no-tls", "--no-dtls", ("--log-file=" + logf).c_str(),
             ("--pidfile=" + pidf).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto [tx, rx] = rt::channel<mux::RelayPacket>(16);
  auto m = mux::Mux::create(addr::dual_stack_socket().value(), tx).value();
  const mux::Addr server(boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port));
  std::optional<mux::Addr> mapped;
  for (int i = 0; i < 20 && !mapped; ++i) mapped = run(m->stun(server));  // coturn needs a moment to start
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, mux::Addr(boost::asio::ip::make_address("127.0.0.1"), *m->udp_port()));

  // A server that never answers: two attempts 1.2 s apart, then nothing.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run(m->stun(mux::Addr(boost::asio::ip::make_address("127.0.0.1"), 9))), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2400ms);
  m->close();
}
