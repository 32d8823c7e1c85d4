// Address rules, probes, path keys, STUN messages and relay batches.
#include <gtest/gtest.h>

#include "link/src/addr.h"
#include "link/src/path.h"
#include "link/src/probe.h"
#include "link/src/relay.h"
#include "link/src/stun.h"

using namespace derurid;
namespace ip = boost::asio::ip;

namespace {
addr::Addr A(const char* ip, std::uint16_t port = 9) { return addr::Addr(ip::make_address(ip), port); }
}  // namespace

TEST(Addr, CanonicalForms) {
  EXPECT_EQ(addr::canonical(A("::ffff:192.168.1.20", 5000)), A("192.168.1.20", 5000));
  auto scoped = addr::Addr(ip::address_v6(ip::make_address_v6("fe80::1").to_bytes(), 4), 7);
  EXPECT_EQ(addr::canonical(scoped), A("fe80::1", 7));
  EXPECT_EQ(addr::canonical(A("10.1.2.3", 1)), A("10.1.2.3", 1));
}

TEST(Addr, ProbeTargetsAndPathKinds) {
  struct Case {
    const char* ip;
    std::uint16_t port;
    bool target;         // with loopback not allowed
    bool target_lo;      // with loopback allowed
    PathKind kind;
  };
  using P = PathKind;
  const Case cases[] = {
      {"10.0.0.5", 0, false, false, P::DirectLocal},   {"10.0.0.5", 9, true, true, P::DirectLocal},
      {"::ffff:192.168.1.20", 9, true, true, P::DirectLocal},
      {"169.254.3.4", 9, false, false, P::DirectLocal}, {"fe80::1", 9, false, false, P::DirectLocal},
      {"100.64.1.1", 9, true, true, P::DirectInternet}, {"127.0.0.1", 9, false, true, P::Loopback},
      {"::1", 9, false, true, P::Loopback},             {"::ffff:127.0.0.1", 9, false, true, P::Loopback},
      {"224.0.0.251", 9, false, false, P::DirectInternet}, {"255.255.255.255", 9, false, false, P::DirectInternet},
      {"0.1.2.3", 9, false, false, P::DirectInternet},  {"223.255.255.255", 9, true, true, P::DirectInternet},
      {"192.0.2.7", 9, false, false, P::DirectInternet}, {"198.51.100.7", 9, false, false, P::DirectInternet},
      {"203.0.113.7", 9, false, false, P::DirectInternet}, {"192.0.3.7", 9, true, true, P::DirectInternet},
      {"198.51.101.7", 9, true, true, P::DirectInternet}, {"172.31.0.1", 9, true, true, P::DirectLocal},
      {"172.32.0.1", 9, true, true, P::DirectInternet}, {"0100::1", 9, false, false, P::DirectIpv6},
      {"100:0:0:1::5", 9, false, false, P::DirectIpv6}, {"101::1", 9, true, true, P::DirectIpv6},
      {"2001:db8:1::1", 9, false, false, P::DirectIpv6}, {"2001:db9::1", 9, true, true, P::DirectIpv6},
      {"fd12::1", 9, true, true, P::DirectLocal},       {"ff02::1", 9, false, false, P::DirectIpv6},
      {"::", 9, false, false, P::DirectIpv6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(addr::is_probe_target(A(c.ip, c.port), false), c.target);
    EXPECT_EQ(addr::is_probe_target(A(c.ip, c.port), true), c.target_lo);
    EXPECT_EQ(addr::path_kind(A(c.ip, c.port)), c.kind);
  }
}

TEST(Addr, RouteToLoopbackAndDualStackSocket) {
  EXPECT_EQ(addr::route_to(A("0.0.0.0", 0), A("127.0.0.1", 9)), ip::make_address("127.0.0.1"));
  auto s = addr::dual_stack_socket();
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->local_endpoint().address().is_v6());
  EXPECT_NE(s->local_endpoint().port(), 0);
}

TEST(Probe, ClassifyAndKeyId) {
  auto stun_like = [](std::size_t n) {
    Bytes b(n);
    b[0] = b[1] = 0x01;
    b[4] = 0x21, b[5] = 0x12, b[6] = 0xA4, b[7] = 0x42;
    return b;
  };
  Bytes s19 = stun_like(19), s20 = stun_like(20), s33 = stun_like(33);
  EXPECT_EQ(probe::classify(s19), probe::Class::Quic);
  EXPECT_EQ(probe::classify(s20), probe::Class::Stun);
  EXPECT_EQ(probe::classify(s33), probe::Class::Stun);
  Bytes p(probe::kTag.begin(), probe::kTag.end());
  p.resize(33, 0x44);
  EXPECT_EQ(probe::classify(p), probe::Class::Probe);
  EXPECT_EQ(probe::key_id(p), (probe::KeyId{0x44, 0x44, 0x44, 0x44}));
  for (std::size_t n : {32u, 34u}) {
    Bytes q = p;
    q.resize(n, 0x44);
    EXPECT_EQ(probe::classify(q), probe::Class::Quic);
    EXPECT_FALSE(probe::key_id(q));
  }
  Bytes other(33, 0x40);
  EXPECT_EQ(probe::classify(other), probe::Class::Quic);
  EXPECT_EQ(probe::classify({}), probe::Class::Quic);
}

TEST(Probe, KeysAgreeAndProbesAuthenticate) {
  Bytes material(96);
  for (std::size_t i = 0; i < 96; ++i) material[i] = static_cast<std::uint8_t>(i);
  auto host = path::SessionKeys::from_material(material, true);
  auto client = path::SessionKeys::from_material(material, false);
  EXPECT_EQ(host.own_id, client.peer_id);
  EXPECT_EQ(host.peer_id, client.own_id);
  EXPECT_EQ(host.cands_key, client.cands_key);
  EXPECT_EQ(host.own_role, 1);
  EXPECT_EQ(client.own_role, 0);
  EXPECT_NE(host.own_id, host.peer_id);

  auto req = probe::build(client.own_id, client.own_key, probe::kRequest, 7);
  auto ok = probe::check(req, host.peer_id, host.peer_key);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->sequence, 7u);
  // The answer repeats the sequence bytes with the answerer's id and MAC.
  auto ans = probe::build(host.own_id, host.own_key, probe::kAnswer, ok->sequence);
  EXPECT_TRUE(std::equal(req.begin() + 9, req.begin() + 17, ans.begin() + 9));
  EXPECT_TRUE(probe::check(ans, client.peer_id, client.peer_key));
  EXPECT_FALSE(probe::check(ans, host.peer_id, host.peer_key));

  auto bad = req;
  bad[32] ^= 1;
  EXPECT_FALSE(probe::check(bad, host.peer_id, host.peer_key));
  for (std::uint8_t kind : {0, 3}) EXPECT_FALSE(probe::check(probe::build(client.own_id, client.own_key, kind, 7), host.peer_id, host.peer_key));
  EXPECT_FALSE(probe::check(probe::build(client.own_id, client.own_key, probe::kRequest, 0), host.peer_id, host.peer_key));
  EXPECT_TRUE(probe::check(probe::build(client.own_id, client.own_key, probe::kAnswer, 0), host.peer_id, host.peer_key));
}

TEST(Stun, RequestAndAnswers) {
  stun::TxId tx{};
  for (std::size_t i = 0; i < 12; ++i) tx[i] = static_cast<std::uint8_t>(0xA0 + i);
  auto req = stun::request(tx);
  EXPECT_EQ(Bytes(req.begin(), req.begin() + 8), (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
  EXPECT_TRUE(std::equal(tx.begin(), tx.end(), req.begin() + 8));

  auto answer = [&](std::initializer_list<Bytes> attrs) {
    Bytes m(20);
    m[0] = m[1] = 0x01;
    m[4] = 0x21, m[5] = 0x12, m[6] = 0xA4, m[7] = 0x42;
    std::copy(tx.begin(), tx.end(), m.begin() + 8);
    for (auto& a : attrs) m.insert(m.end(), a.begin(), a.end());
    return m;
  };
  const Bytes xor_v4{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x3B, 0x55, 0xE1, 0x12, 0xA6, 0x43};
  const Bytes mapped_v4{0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x50, 10, 0, 0, 1};
  const Bytes family3{0x00, 0x01, 0x00, 0x08, 0x00, 0x03, 0x00, 0x50, 10, 0, 0, 1};
  const Bytes short_attr{0x00, 0x01, 0x00, 0x04, 0x00, 0x01, 0x00, 0x50};
  const Bytes other{0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0x00};

  EXPECT_EQ(stun::parse(answer({xor_v4}), tx), A("192.0.2.1", 6727));
  EXPECT_EQ(stun::parse(answer({mapped_v4, xor_v4}), tx), A("10.0.0.1", 80));
  EXPECT_EQ(stun::parse(answer({other, short_attr, xor_v4}), tx), A("192.0.2.1", 6727));
  EXPECT_FALSE(stun::parse(answer({family3, xor_v4}), tx));
  EXPECT_FALSE(stun::parse(answer({Bytes{0x00, 0x20, 0x00, 0x30, 0, 1}}), tx));  // runs past the end
  EXPECT_FALSE(stun::parse(answer({}), tx));
  auto other_tx = tx;
  other_tx[0] ^= 1;
  EXPECT_FALSE(stun::parse(answer({xor_v4}), other_tx));

  // XOR-MAPPED-ADDRESS over IPv6 uses the cookie and the transaction id.
  Bytes v6{0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x3B, 0x55};
  auto want = ip::make_address_v6("2001:db8::1").to_bytes();
  const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 16; ++i) v6.push_back(want[i] ^ (i < 4 ? cookie[i] : tx[i - 4]));
  EXPECT_EQ(stun::parse(answer({v6}), tx), A("2001:db8::1", 6727));
}

TEST(Relay, PackingRules) {
  const std::array<std::uint8_t, 4> a{0x0A, 0x0B, 0x0C, 0x0D}, b{1, 2, 3, 4};
  std::vector<mux::RelayPacket> three(3, mux::RelayPacket{Bytes(1200, 0x11), a});
  auto m = relay::pack_batch(three);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].size(), 3610u);
  EXPECT_EQ(Bytes(m[0].begin(), m[0].begin() + 6), (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x04, 0xB0}));
  for (auto& p : three) p.peer.reset();
  EXPECT_EQ(relay::pack_batch(three)[0].size(), 3606u);

  m = relay::pack_batch({{Bytes{1}, a}, {Bytes{2}, b}, {Bytes{3}, a}});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0, 1, 1, 0, 1, 3}));
  EXPECT_EQ(m[1], (Bytes{1, 2, 3, 4, 0, 1, 2}));
  // What each message carries, by position in the batch: what a failed write puts back.
  auto carried = relay::pack_batch_carrying({{Bytes{1}, a}, {Bytes{2}, b}, {Bytes(65'530), a}, {Bytes{4}, b}});
  ASSERT_EQ(carried.size(), 3u);
  EXPECT_EQ(carried[0].carries, (std::vector<std::size_t>{0}));
  EXPECT_EQ(carried[1].carries, (std::vector<std::size_t>{2}));
  EXPECT_EQ(carried[2].carries, (std::vector<std::size_t>{1, 3}));

  EXPECT_EQ(relay::pack_batch({{Bytes(40'000), a}, {Bytes(40'000), a}}).size(), 2u);
  EXPECT_TRUE(relay::pack_batch({{Bytes(65'531), a}}).empty());
  EXPECT_EQ(relay::pack_batch({{Bytes(65'530), a}})[0].size(), 65'536u);
  EXPECT_EQ(relay::pack_batch({{Bytes(65'534), std::nullopt}})[0].size(), 65'536u);
  EXPECT_TRUE(relay::pack_batch({{Bytes(65'535), std::nullopt}}).empty());
  EXPECT_TRUE(relay::pack_batch({}).empty());
}

TEST(Relay, ReadingStopsAtTheFirstBadEntry) {
  auto entries = [](ByteView in) {
    std::vector<Bytes> out;
    relay::for_each_entry(in, [&](ByteView p) { out.emplace_back(p.begin(), p.end()); });
    return out;
  };
  EXPECT_TRUE(entries(Bytes{0x00, 0x05, 0xAA}).empty());
  EXPECT_TRUE(entries(Bytes{0x00, 0x00, 0x00, 0x01, 0x07}).empty());
  EXPECT_TRUE(entries(Bytes{0x01}).empty());
  EXPECT_EQ(entries(Bytes{0x00, 0x01, 0x07, 0x00, 0x02, 0x08}), (std::vector<Bytes>{Bytes{0x07}}));
  EXPECT_EQ(entries(Bytes{0x00, 0x01, 0x07, 0x00, 0x01, 0x08}), (std::vector<Bytes>{Bytes{0x07}, Bytes{0x08}}));
}
