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
  EXPECT_EQ(run(urx.read_to_end(1'000'000)).data.size(), 200'000u);
  EXPECT_TRUE(run(uni.done()));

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
