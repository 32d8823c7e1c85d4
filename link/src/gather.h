#pragma once
// Candidate gathering: one task per endpoint keeps the ordered list of socket addresses under
// which a peer might reach this endpoint's UDP socket directly (loopback, local IPv4 and
// IPv6, STUN-reflexive, router-mapped) and publishes it on a watch for the path managers.
//
// The task runs on the library's runtime; the interface lookup and every router exchange
// run on the pool for blocking work. The watch is the only shared state: the task is its
// one writer.
#include <array>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/src/mux.h"
#include "link/src/portmap.h"
#include "link/src/rt.h"

namespace derurid::gather {

using Addr = boost::asio::ip::udp::endpoint;
using List = std::vector<Addr>;
using Clock = std::chrono::steady_clock;
using LocalIps = std::pair<std::optional<boost::asio::ip::address_v4>, std::optional<boost::asio::ip::address_v6>>;

inline constexpr std::size_t kMaxCandidates = 12;
inline constexpr std::chrono::seconds kPause{5};
inline constexpr std::chrono::seconds kFullRound{120};
inline constexpr std::chrono::seconds kRenewAfter{1200};

struct Switches {
  bool allow_loopback = false;  // 127.0.0.1 first
  bool loopback_only = false;   // only 127.0.0.1: no local, STUN or router addresses
  bool map_ports = false;       // ask the router for a port mapping (the host)
};

// The router, as the gathering task uses it (blocking calls). The real one is `portmap`;
// tests stand in for it.
class Router {
 public:
  virtual ~Router() = default;
  virtual portmap::Outcome<portmap::Mapping> map(std::uint16_t port, portmap::Ipv4 local) = 0;
  virtual portmap::Status renew(const portmap::Mapping& m) = 0;
  virtual void remove(const portmap::Mapping& m) = 0;
};
std::shared_ptr<Router> real_router();

// What the task reads from the world. The defaults are the real sources; tests point the
// STUN servers at local ones and may replace the rest.
struct Config {
  // Asked in this order over IPv4; the second one alone over IPv6.
  std::array<std::string, 2> stun_servers{std::string(stun::kDefaultServers[0]), std::string(stun::kDefaultServers[1])};
  rt::Duration pause = kPause;
  std::function<LocalIps()> local_ips;        // blocking; default addr::local_ips
  std::shared_ptr<Router> router;             // default real_router()
  std::function<Clock::time_point()> now;     // default the steady clock
};

// The router state of one gathering task (the host's, in practice).
class PortMapping {
 public:
  explicit PortMapping(std::shared_ptr<Router> router) : router_(std::move(router)) {}
  // The mapped candidate for this round, making, renewing or replacing the mapping as needed.
  rt::Task<std::optional<Addr>> refresh(std::uint16_t port, std::optional<portmap::Ipv4> local, bool changed,
                                        Clock::time_point now);
  // Drops the current mapping, waiting for the router.
  rt::Task<> remove();

  const std::optional<portmap::Mapping>& mapping() const { return mapping_; }

 private:
  std::shared_ptr<Router> router_;
  std::optional<Clock::time_point> renewed_at_;
  std::optional<portmap::Mapping> mapping_;
  std::optional<portmap::Ipv4> failed_for_;
};

// The task's state and its rounds, apart from the loop so that tests can drive rounds.
class Gatherer {
 public:
  Gatherer(std::shared_ptr<mux::Mux> mux, Switches sw, Config cfg);
  // The list's watch; its first value is the empty list.
  rt::WatchReceiver<List> subscribe() const { return tx_.subscribe(); }
  // One round; false when the multiplexer has no UDP port any more (the task ends).
  rt::Task<bool> round();
  // The task's way out: removes the router mapping.
  rt::Task<> finish() { co_await ports_.remove(); }
  PortMapping& ports() { return ports_; }

 private:
  rt::Task<std::optional<Addr>> stun_v4();
  rt::Task<std::optional<Addr>> stun_v6();

  std::shared_ptr<mux::Mux> mux_;
  Switches sw_;
  Config cfg_;
  rt::WatchSender<List> tx_;
  PortMapping ports_;
  std::optional<std::uint16_t> last_port_;
  std::optional<LocalIps> last_ips_;
  Clock::time_point last_full_;
  List published_;
};

// The gathering task: rounds with `pause` between them until `stop` changes (or its sender
// is gone) during a pause, then the router mapping is removed. `spawn` runs it on the runtime.
rt::Task<> run(std::shared_ptr<Gatherer> g, rt::WatchReceiver<bool> stop, rt::Duration pause);

// Starts the gathering task and returns the list's watch at once. Without a UDP socket no
// task starts and the watch is closed at once, holding the empty list. The task ends when
// `stop` changes (or its sender is gone) during a pause, removing the router mapping first.
rt::WatchReceiver<List> spawn(std::shared_ptr<mux::Mux> mux, Switches sw, rt::WatchReceiver<bool> stop,
                              Config cfg = {});

// "1.2.3.4:5" or "[v6%scope]:5": the socket-address text of candidate lists and logs.
std::string to_text(const Addr& a);
std::string to_text(const List& l);

}  // namespace derurid::gather
