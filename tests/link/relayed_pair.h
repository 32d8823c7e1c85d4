#pragma once
// A host and a client, each with its own multiplexer over a real UDP socket on loopback,
// joined by a test relay that moves relay batches between them as the service would (with
// optional random loss), so that one QUIC session can run relayed, direct, or both.
#include <atomic>
#include <random>

#include "link/src/mux.h"
#include "link/src/session.h"
#include "tests/link/quic_pair.h"

namespace derurid::test {

// Knobs and counters of the test relay; shared with its pump tasks, which may outlive the pair.
struct TestRelay {
  std::atomic<int> loss_percent{0};
  std::atomic<bool> blocked{false};
  std::atomic<std::uint64_t> packets{0};
};

// Packs what one side queued and delivers it to the other, as the service would.
inline rt::Task<> relay_pump(std::shared_ptr<TestRelay> relay, rt::Receiver<mux::RelayPacket> rx,
                             std::weak_ptr<mux::Mux> to_weak, bool from_host, mux::PeerId client_peer,
                             std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (;;) {
    auto first = co_await rx.recv();
    if (!first) co_return;
    std::vector<mux::RelayPacket> batch{std::move(*first)};
    while (batch.size() < relay::kMaxBatchPackets) {
      auto more = rx.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    std::erase_if(batch, [&](const mux::RelayPacket&) {
      return relay->blocked.load() || static_cast<int>(rng() % 100) < relay->loss_percent.load();
    });
    relay->packets += batch.size();
    auto to = to_weak.lock();
    if (!to) co_return;
    for (auto& msg : relay::pack_batch(batch)) {
      if (from_host) {
        // Host to service: the client's peer id opens the message; the service strips it.
        if (msg.size() < 4 || !std::equal(client_peer.begin(), client_peer.end(), msg.begin())) continue;
        to->deliver_relay(std::nullopt, ByteView(msg).subspan(4));
      } else {
        to->deliver_relay(client_peer, msg);
      }
    }
  }
}

struct RelayedPair {
  static constexpr mux::PeerId kPeer{0xC1, 0x1E, 0x47, 0x01};
  identity::Identity host_id = identity::Identity::generate();
  identity::Identity client_id = identity::Identity::generate();
  std::shared_ptr<mux::Mux> hmux, cmux;
  std::shared_ptr<mux::Route> hroute = mux::Route::make(mux::synthetic(1));  // the host's route to the client
  std::shared_ptr<mux::Route> croute = mux::Route::make(mux::synthetic(1));  // the client's route to the host
  std::shared_ptr<quic::Endpoint> host, client;
  std::shared_ptr<TestRelay> relay_state = std::make_shared<TestRelay>();
  TestRelay& relay = *relay_state;
  quic::Connection hc, cc;

  explicit RelayedPair(bool sockets = true) {
    auto [htx, hrx] = rt::channel<mux::RelayPacket>(mux::kRelayQueue);
    auto [ctx, crx] = rt::channel<mux::RelayPacket>(mux::kRelayQueue);
    hmux = mux::Mux::create(sockets ? std::optional(addr::dual_stack_socket().value()) : std::nullopt, htx).value();
    cmux = mux::Mux::create(sockets ? std::optional(addr::dual_stack_socket().value()) : std::nullopt, ctx).value();
    hmux->add_route(hroute);
    hmux->set_relay(hroute, std::optional<mux::PeerId>(kPeer));
    cmux->add_route(croute);
    cmux->set_relay(croute, std::optional<mux::PeerId>());
    rt::detach(relay_pump(relay_state, std::move(hrx), cmux, true, kPeer, 1));
    rt::detach(relay_pump(relay_state, std::move(crx), hmux, false, kPeer, 2));
    host = quic::Endpoint::create(hmux, tls::endpoint_config(), tls::server_config(host_id, std::nullopt).value()).value();
    client = quic::Endpoint::create(cmux, tls::endpoint_config(), nullptr).value();
  }
  ~RelayedPair() {
    hmux->close();
    cmux->close();
  }

  void connect() {
    cc = client->connect(croute->address(), tls::client_config(client_id, host_id.id()).value(), "vuzorud").value();
    auto in = run(host->accept());
    ASSERT_TRUE(in);
    ASSERT_EQ(in->remote_address(), hroute->address());
    hc = in->accept(tls::server_config(host_id, client_id.id()).value()).value();
    ASSERT_EQ(run(cc.established()), std::nullopt);
    ASSERT_EQ(run(hc.established()), std::nullopt);
  }

  static mux::Addr loopback(const mux::Mux& m) {
    return mux::Addr(boost::asio::ip::make_address("127.0.0.1"), m.udp_port().value());
  }
  // Both routes take the other side's real UDP address as their direct path.
  void go_direct() {
    hmux->set_direct(hroute, loopback(*cmux));
    cmux->set_direct(croute, loopback(*hmux));
  }
};

}  // namespace derurid::test
