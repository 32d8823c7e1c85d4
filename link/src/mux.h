#pragma once
// The UDP multiplexer: the datagram socket every QUIC endpoint runs on. It owns the
// endpoint's one dual-stack UDP socket (or none, relay only) and shares it between QUIC
// packets, STUN answers and path probes; QUIC packets may also travel through the relay.
// QUIC only ever sees fixed synthetic addresses ([0100::n]:1), one per peer route; the
// multiplexer decides per packet whether it goes direct, through the relay, or both.
//
// Locks: each table has its own reader-writer lock and each route field its own lock (the
// suspect flag is atomic); where two nest, the route's lock comes first. No lock is held
// across a wait or a send.
#include <array>
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "link/src/addr.h"
#include "link/src/probe.h"
#include "link/src/quic/quic.h"
#include "link/src/relay.h"
#include "link/src/rt.h"
#include "link/src/stun.h"

namespace derurid::mux {

using Addr = boost::asio::ip::udp::endpoint;
using PeerId = std::array<std::uint8_t, 4>;
// A route's relay binding: unset, bound without a peer id (client), or bound to a peer id (host).
using RelayBinding = std::optional<std::optional<PeerId>>;

inline constexpr std::size_t kRecvQueue = 4096;
inline constexpr std::size_t kRelayQueue = 2048;
inline constexpr std::size_t kMaxSources = 16;

// The synthetic address [0100::n]:1 (n = 0 is the multiplexer's own).
Addr synthetic(std::uint64_t n);

// A received probe: its source and its 33 bytes.
struct ProbeIn {
  Addr from;
  std::array<std::uint8_t, probe::kSize> bytes;
};

class Route {
 public:
  explicit Route(const Addr& address) : addr_(address) {}
  static std::shared_ptr<Route> make(const Addr& address) { return std::make_shared<Route>(address); }

  const Addr& address() const { return addr_; }
  std::optional<Addr> direct() const;
  bool suspect() const { return suspect_.load(); }
  RelayBinding relay() const;
  std::deque<Addr> accepted_sources() const;

 private:
  friend class Mux;
  const Addr addr_;
  mutable std::mutex relay_mu_, direct_mu_, sources_mu_, probe_mu_;
  RelayBinding relay_;
  std::optional<Addr> direct_;
  std::deque<Addr> sources_;
  std::optional<rt::Sender<ProbeIn>> probes_;
  std::optional<probe::KeyId> probe_key_;
  std::atomic<bool> suspect_{false};
};

class Mux : public quic::DatagramSocket, public std::enable_shared_from_this<Mux> {
 public:
  // Takes the socket (or none: relay only) and the relay queue's sending end; starts the
  // receive loop. Must run with the runtime up. Errors: Invalid "I/O: ...".
  static Result<std::shared_ptr<Mux>> create(std::optional<boost::asio::ip::udp::socket> socket,
                                             rt::Sender<RelayPacket> relay_tx);
  ~Mux() override;

  // Routes.
  void add_route(const std::shared_ptr<Route>& r);
  void set_relay(const std::shared_ptr<Route>& r, RelayBinding binding);
  void remove_route(const std::shared_ptr<Route>& r);
  // One binary message from the relay, without the host's peer-id prefix.
  void deliver_relay(std::optional<PeerId> peer, ByteView entries);

  // Path control.
  void set_direct(const std::shared_ptr<Route>& r, std::optional<Addr> direct);
  void set_suspect(const std::shared_ptr<Route>& r, bool suspect);
  void allow_direct(const std::shared_ptr<Route>& r, const Addr& source);
  void set_probes(const std::shared_ptr<Route>& r, const probe::KeyId& key, rt::Sender<ProbeIn> channel);
  void send_direct(const Addr& to, ByteView datagram);

  // Socket facts and STUN.
  bool has_socket() const;
  std::optional<std::uint16_t> udp_port() const;
  // The endpoint's public address as `server` sees it (two attempts of 1.2 s), or nothing.
  rt::Task<std::optional<Addr>> stun(Addr server);

  // Ends the receive loop; the QUIC endpoint on it stops receiving. Idempotent.
  void close();

  // quic::DatagramSocket
  Addr local_addr() const override;
  bool send(const Addr& to, ByteView data) override;
  std::size_t send_segments(const Addr& to, ByteView data, std::size_t segment) override;
  rt::Task<> writable() override;
  rt::Task<bool> recv(std::vector<quic::RecvDatagram>& out, std::size_t max) override;
  std::optional<rt::Executor> receive_executor() const override;

  // Sorting of one datagram from the socket (public for tests and fuzzing).
  void on_udp(const Addr& from, ByteView data);

 private:
  Mux() = default;
  rt::Task<> recv_loop();
  bool sendto(const Addr& to, ByteView data);  // false: would block
  // Sends datagrams of `segment` bytes to one address; how many were taken before it would block.
  std::size_t sendto_segments(const Addr& to, ByteView data, std::size_t segment);
  std::size_t sendmmsg_segments(const Addr& dest, ByteView data, std::size_t segment);
  void relay_segments(const RelayBinding& binding, ByteView data, std::size_t segment, std::size_t count);
  void offer(const Addr& route_addr, ByteView packet);
  std::shared_ptr<Route> find_route(const Addr& a) const;

  std::shared_ptr<boost::asio::ip::udp::socket> sock_;
  rt::Executor strand_;  // the receive loop's
  int fd_ = -1;
  // Whether the kernel takes a run of datagrams as one send (UDP_SEGMENT); found out on
  // the socket itself.
  std::atomic<bool> gso_{true};
  mutable std::shared_mutex routes_mu_, relay_mu_, sources_mu_, probes_mu_;
  std::map<Addr, std::shared_ptr<Route>> routes_;
  std::map<std::optional<PeerId>, std::shared_ptr<Route>> relay_peers_;
  std::map<Addr, std::shared_ptr<Route>> direct_sources_;
  std::map<probe::KeyId, std::shared_ptr<Route>> probe_keys_;

  std::mutex queue_mu_;
  rt::Sender<quic::RecvDatagram> queue_tx_;
  rt::Receiver<quic::RecvDatagram> queue_rx_;
  rt::Sender<RelayPacket> relay_tx_;
  std::atomic<bool> closed_{false};

  struct StunWait {
    Addr server;
    rt::Sender<Addr> slot;
  };
  std::mutex stun_mu_;
  std::map<stun::TxId, StunWait> stun_;
};

}  // namespace derurid::mux
