// The QUIC endpoint layer on its own, over plain UDP on loopback.
#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>

#include "link/src/labels.h"
#include "tests/link/quic_pair.h"

using namespace derurid;
using namespace std::chrono_literals;
namespace asio = boost::asio;

using test::Pair;
using test::run;

TEST(Quic, PinnedHandshakeStreamsDatagramsAndKeyExport) {
  Pair p;
  auto [hc, cc] = p.connect(p.client_id.id(), p.host_id.id());
  EXPECT_EQ(run(cc.established()), std::nullopt);
  EXPECT_EQ(run(hc.established()), std::nullopt);
  EXPECT_EQ(tls::peer_device_id(hc), p.client_id.id());
  EXPECT_EQ(tls::peer_device_id(cc), p.host_id.id());

  // Both ends derive the same 96 bytes of keying material.
  auto hk = hc.export_keying_material(labels::kPathKeys, 96);
  auto ck = cc.export_keying_material(labels::kPathKeys, 96);
  ASSERT_TRUE(hk && ck);
  EXPECT_EQ(*hk, *ck);
  EXPECT_NE(*hk, Bytes(96, 0));

  // A bidirectional stream both ways; 3 MB so that flow control and credit matter.
  auto [ctx, crx] = run(cc.open_bi()).value();
  Bytes big(3'000'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  auto writer = asio::co_spawn(rt::make_strand(), ctx.write({big}), asio::use_future);
  auto [htx, hrx] = run(hc.accept_bi()).value();
  auto got = run(hrx.read_exact(big.size()));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
  EXPECT_EQ(writer.get(), std::nullopt);
  EXPECT_EQ(run(htx.write({Bytes{1, 2, 3}})), std::nullopt);
  EXPECT_EQ(htx.finish(), std::nullopt);
  auto back = run(crx.read_to_end(100));
  EXPECT_EQ(back.data, (Bytes{1, 2, 3}));
  EXPECT_FALSE(back.too_long);

  // The client allows the host unidirectional streams; the host allows none.
  auto uni = run(hc.open_uni()).value();
  EXPECT_EQ(run(uni.write({Bytes(200'000, 9)})), std::nullopt);
  EXPECT_EQ(uni.finish(), std::nullopt);
  auto urx = run(cc.accept_uni()).value();
  auto whole = run(urx.read_to_end(200'000));  // exactly the limit
  EXPECT_FALSE(whole.too_long);
  EXPECT_EQ(whole.data, Bytes(200'000, 9));
  EXPECT_TRUE(run(uni.done()));
  // One byte over the limit, after a head read apart.
  auto uni2 = run(hc.open_uni()).value();
  EXPECT_EQ(run(uni2.write({Bytes{1, 2}, Bytes(200'001, 8)})), std::nullopt);
  EXPECT_EQ(uni2.finish(), std::nullopt);
  auto urx2 = run(cc.accept_uni()).value();
  EXPECT_EQ(run(urx2.read_exact(2)), (Bytes{1, 2}));
  EXPECT_TRUE(run(urx2.read_to_end(200'000)).too_long);
  urx2.stop(1);

  // Datagrams: the limit and both directions.
  EXPECT_GE(cc.max_datagram_size(), 1100u);
  EXPECT_EQ(cc.send_datagram(Bytes(1100, 5)), quic::DatagramSend::Sent);
  EXPECT_EQ(cc.send_datagram(Bytes(5000, 5)), quic::DatagramSend::TooLarge);
  EXPECT_EQ(run(hc.read_datagram()), Bytes(1100, 5));

  // Application close: the peer sees the code.
  cc.close(3, "replaced");
  auto end = run(hc.closed());
  EXPECT_EQ(end.kind, quic::ConnEnd::Kind::ApplicationClosed);
  EXPECT_EQ(end.code, 3u);
  EXPECT_EQ(run(cc.closed()).kind, quic::ConnEnd::Kind::LocallyClosed);
}

TEST(Quic, WrongIdentityIsRefusedOnEitherSide) {
  auto stranger = identity::Identity::generate();
  struct Case {
    const char* name;
    bool host_expects_stranger;
  };
  for (auto c : {Case{"host refuses the client", true}, Case{"client refuses the host", false}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto [hc, cc] = p.connect(c.host_expects_stranger ? stranger.id() : p.client_id.id(),
                              c.host_expects_stranger ? p.host_id.id() : stranger.id());
    auto cend = run(cc.established());
    auto hend = run(hc.established());
    ASSERT_TRUE(cend && hend);
    auto& checker = c.host_expects_stranger ? *hend : *cend;
    auto& other = c.host_expects_stranger ? *cend : *hend;
    EXPECT_EQ(checker.kind, quic::ConnEnd::Kind::LocalTransport);
    EXPECT_NE(checker.text().find("unexpected device id"), std::string::npos) << checker.text();
    EXPECT_EQ(other.kind, quic::ConnEnd::Kind::PeerTransport);
    EXPECT_GE(other.code, 0x100u);
    EXPECT_LE(other.code, 0x1FFu);
  }
}

TEST(Quic, RefusedAndIgnoredAttempts) {
  Pair p;
  auto cfg = std::make_shared<quic::ClientConfig>(*tls::client_config(p.client_id, p.host_id.id()).value());
  auto t = std::make_shared<quic::TransportSettings>(*cfg->transport);
  t->handshake_timeout = 400ms;
  cfg->transport = t;

  auto refused = p.client->connect(p.hs->local_addr(), cfg, "vuzorud").value();
  run(p.host->accept())->refuse();
  auto end = run(refused.established());
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, quic::ConnEnd::Kind::PeerTransport);
  EXPECT_EQ(end->code, 0x2u);  // CONNECTION_REFUSED

  auto ignored = p.client->connect(p.hs->local_addr(), cfg, "vuzorud").value();
  run(p.host->accept())->ignore();
  end = run(ignored.established());
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, quic::ConnEnd::Kind::TimedOut);
  EXPECT_TRUE(end->handshake_timeout);
}

TEST(Quic, IdleTimeoutWhenThePeerVanishes) {
  Pair p;
  auto scfg = std::make_shared<quic::ServerConfig>(*tls::server_config(p.host_id, p.client_id.id()).value());
  auto t = std::make_shared<quic::TransportSettings>(*scfg->transport);
  t->idle_timeout = 600ms;
  t->keep_alive = 200ms;
  scfg->transport = t;
  auto cc = p.client->connect(p.hs->local_addr(), tls::client_config(p.client_id, p.host_id.id()).value(), "x").value();
  auto hc = run(p.host->accept())->accept(scfg).value();
  ASSERT_EQ(run(cc.established()), std::nullopt);
  // Keep-alives hold an idle connection open well past the idle time-out.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(hc.end());
  p.cs->close();  // the client vanishes without a word
  auto end = run(hc.closed());
  EXPECT_EQ(end.kind, quic::ConnEnd::Kind::TimedOut);
}

namespace {

// Waits briefly for datagrams on a test socket; empty when none came.
std::vector<quic::RecvDatagram> receive_some(test::UdpSocket& s, std::chrono::milliseconds wait) {
  std::vector<quic::RecvDatagram> got;
  (void)run(rt::timeout(wait, s.recv(got, 16)));
  return got;
}

// A long-header packet as a client's first one: type byte, version, ids, padding.
Bytes long_header(std::uint32_t version, const Bytes& dcid, const Bytes& scid, std::size_t size) {
  Bytes p{0xC3, static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
          static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)};
  p.push_back(static_cast<std::uint8_t>(dcid.size()));
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.push_back(static_cast<std::uint8_t>(scid.size()));
  p.insert(p.end(), scid.begin(), scid.end());
  p.resize(std::max(p.size(), size), 0);
  return p;
}

struct LongIds {
  std::uint32_t version;
  Bytes dcid, scid;
  ByteView rest;
};
std::optional<LongIds> parse_long(ByteView p) {
  if (p.size() < 7 || !(p[0] & 0x80)) return std::nullopt;
  LongIds h;
  h.version = static_cast<std::uint32_t>(p[1]) << 24 | p[2] << 16 | p[3] << 8 | p[4];
  std::size_t at = 5;
  for (Bytes* id : {&h.dcid, &h.scid}) {
    if (at >= p.size() || at + 1 + p[at] > p.size()) return std::nullopt;
    id->assign(p.begin() + static_cast<std::ptrdiff_t>(at + 1), p.begin() + static_cast<std::ptrdiff_t>(at + 1 + p[at]));
    at += 1 + p[at];
  }
  h.rest = p.subspan(at);
  return h;
}

}  // namespace

// The host answers a first packet of an unknown version with the versions it speaks, and
// nothing else that merely looks like one; a client offered no common version gives up.
TEST(Quic, VersionNegotiation) {
  Pair p;
  test::UdpSocket raw;
  const Bytes dcid{1, 2, 3, 4, 5, 6, 7, 8, 9}, scid{0xA, 0xB, 0xC, 0xD};
  struct Case {
    const char* name;
    std::uint32_t version;
    std::size_t size;
    bool answered;
  } cases[] = {
      {"too small to start a connection", 0x1A2A3A4A, 200, false},
      {"a version negotiation packet itself", 0, 1200, false},
      {"unknown version, full size", 0x1A2A3A4A, 1200, true},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    raw.send(p.hs->local_addr(), long_header(c.version, dcid, scid, c.size));
    auto got = receive_some(raw, c.answered ? 3000ms : 300ms);
    if (!c.answered) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    auto vn = parse_long(got[0].data);
    ASSERT_TRUE(vn);
    EXPECT_EQ(vn->version, 0u);
    EXPECT_EQ(vn->dcid, scid);  // the ids come back swapped
    EXPECT_EQ(vn->scid, dcid);
    ASSERT_EQ(vn->rest.size() % 4, 0u);
    bool v1 = false;
    for (std::size_t i = 0; i + 4 <= vn->rest.size(); i += 4)
      v1 |= vn->rest[i] == 0 && vn->rest[i + 1] == 0 && vn->rest[i + 2] == 0 && vn->rest[i + 3] == 1;
    EXPECT_TRUE(v1);
  }
  EXPECT_EQ(p.host->connection_count(), 0u);

  // A "server" that speaks only another version.
  auto cc = p.client->connect(raw.local_addr(), tls::client_config(p.client_id, p.host_id.id()).value(), "x").value();
  auto first = receive_some(raw, 3000ms);
  ASSERT_FALSE(first.empty());
  auto init = parse_long(first[0].data);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->version, 1u);
  Bytes vn = long_header(0, init->scid, init->dcid, 0);
  vn[0] = 0x80;
  for (std::uint8_t b : {0x1A, 0x2A, 0x3A, 0x4A}) vn.push_back(b);
  raw.send(first[0].from, vn);
  auto end = run(cc.established());
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, quic::ConnEnd::Kind::VersionMismatch);
}

// A host that no longer knows a connection answers its packets with a stateless reset, and
// the client ends the connection as reset; bytes that only look like a reset change nothing.
TEST(Quic, StatelessReset) {
  Pair p;
  auto [hc, cc] = p.connect(p.client_id.id(), p.host_id.id());
  ASSERT_EQ(run(cc.established()), std::nullopt);
  ASSERT_EQ(run(hc.established()), std::nullopt);

  // From the host's address, short-header shaped, but without a token the client knows.
  for (std::size_t size : {21u, 43u, 60u, 1200u}) {
    Bytes fake(size);
    util::fill_random(fake);
    fake[0] = static_cast<std::uint8_t>((fake[0] & 0x3F) | 0x40);
    p.hs->send(p.cs->local_addr(), fake);
  }
  ASSERT_EQ(cc.send_datagram(Bytes(100, 7)), quic::DatagramSend::Sent);
  EXPECT_EQ(run(hc.read_datagram()), Bytes(100, 7));
  EXPECT_FALSE(cc.end());

  // The host closes while the client hears nothing, and forgets the connection.
  p.cs->set_dropping(true);
  hc.close(0, "gone");
  run(p.host->idle());
  p.cs->set_dropping(false);

  // The client's next packet meets no connection: the answer is a reset.
  ASSERT_EQ(cc.send_datagram(Bytes(100, 8)), quic::DatagramSend::Sent);
  auto end = run(cc.closed());
  EXPECT_EQ(end.kind, quic::ConnEnd::Kind::Reset);
  EXPECT_EQ(end.text(), "reset by peer");
}
