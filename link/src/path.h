#pragma once
// Per-session path keys, derived by both ends from the session's TLS exporter: a probe key
// and probe id per role, and the candidate-list key.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "link/src/probe.h"
#include "link/src/gather.h"
#include "link/src/mux.h"
#include "link/src/quic/quic.h"
#include "link/src/rt.h"
#include "link/src/wire.h"

namespace derurid::path {

struct SessionKeys {
  std::uint8_t own_role = 0;   // 1 on the host, 0 on the client
  std::uint8_t peer_role = 0;
  probe::Key own_key{};
  probe::KeyId own_id{};
  probe::Key peer_key{};
  probe::KeyId peer_id{};
  std::array<std::uint8_t, 32> cands_key{};

  // 96 bytes of keying material (labels::kPathKeys, empty context): client probe key,
  // host probe key, candidate-list key. Nothing when the export fails.
  static std::optional<SessionKeys> export_from(const quic::Connection& conn, bool is_host);
  // The same from given keying material (both ends of one connection agree on it).
  static SessionKeys from_material(ByteView material96, bool is_host);

  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = default;
  SessionKeys& operator=(const SessionKeys&) = default;
  ~SessionKeys();
};

// A probe id: the first 4 bytes of HMAC-SHA256 under the key over labels::kProbeId.
probe::KeyId probe_id(const probe::Key& key);

// ---------------------------------------------------------------------------------------
// The path manager: finds a direct UDP path to the peer, moves the session onto it, keeps
// it with heartbeats and falls back to the relay when it goes quiet.

using Addr = boost::asio::ip::udp::endpoint;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::chrono::milliseconds kTick{250};
inline constexpr std::chrono::seconds kProbeWindow{6};
inline constexpr std::chrono::seconds kNewSourceWindow{2};
inline constexpr std::chrono::seconds kForgetAfter{6};
inline constexpr std::chrono::milliseconds kHeartbeat{500};
inline constexpr std::chrono::seconds kSuspectAfter{1};
inline constexpr std::chrono::seconds kDropAfter{3};
inline constexpr std::chrono::seconds kReplyGap{2};
inline constexpr std::chrono::seconds kCandsInterval{15};
inline constexpr std::size_t kMaxPeers = 16;
inline constexpr std::size_t kProbeQueue = 256;
inline constexpr std::size_t kCommandQueue = 32;

// A command from the signalling tasks.
struct PathCmd {
  std::optional<wire::Signal> cands;  // present: a candidate list from the peer, unchecked
  static PathCmd from_peer(wire::Signal s) { return {std::move(s)}; }
  static PathCmd send_cands() { return {}; }  // send this side's list again now
};

// What the manager's rules ask of the world.
namespace act {
struct SendSignal {
  wire::Signal signal;
};
struct SendProbe {
  Addr to;
  std::array<std::uint8_t, probe::kSize> bytes;
};
struct SetDirect {
  std::optional<Addr> to;
};
struct SetSuspect {
  bool on;
};
struct AllowDirect {
  Addr from;
};
struct Publish {
  PathKind kind;
};
}  // namespace act
using Action = std::variant<act::SendSignal, act::SendProbe, act::SetDirect, act::SetSuspect, act::AllowDirect,
                            act::Publish>;

// The task's private state.
struct State {
  std::optional<std::uint64_t> last_round;
  Instant probe_until, next_heartbeat, next_cands;
  Clock::duration cands_interval;
  std::optional<Instant> last_sent;
  std::optional<Addr> current;
  std::map<std::uint64_t, std::pair<Addr, Instant>> in_flight;
  std::map<Addr, Instant> heard;
  unsigned __int128 replay_bits = 0;
  std::uint64_t replay_top = 0;
  std::vector<Addr> peers;
  std::uint64_t probe_seq = 0;
  std::uint64_t round = 0;
  bool suspect = false;
};

// The path manager's rules without any I/O: events and the time go in, actions come out.
// Not thread-safe: one task owns it.
class Rules {
 public:
  Rules(SessionKeys keys, bool allow_loopback, Clock::duration cands_interval, Instant now);

  // This side's gathered list, as the watch holds it now.
  void set_gathered(gather::List list) { gathered_ = std::move(list); }
  const gather::List& gathered() const { return gathered_; }

  void send_cands(Instant now);
  void on_cands(const wire::Signal& signal, Instant now);
  void on_tick(Instant now);
  void on_probe(const Addr& from, ByteView packet, Instant now);

  std::vector<Action> take_actions() { return std::exchange(actions_, {}); }
  const State& state() const { return st_; }

 private:
  void ping(const Addr& to, Instant now);

  SessionKeys keys_;
  bool allow_loopback_;
  gather::List gathered_;
  State st_;
  std::vector<Action> actions_;
};

// Rank of a direct path kind, lower is better.
int rank(PathKind k);
// A candidate text ("1.2.3.4:5", "[v6%scope]:5") as a socket address.
std::optional<Addr> parse_addr(std::string_view text);

// One per session, handed by value to its task.
struct PathManager {
  Clock::duration cands_interval = kCandsInterval;
  bool allow_loopback = false;
  bool force_relay = false;
  std::shared_ptr<mux::Mux> mux;
  std::shared_ptr<mux::Route> route;
  rt::WatchReceiver<gather::List> candidates;
  std::function<void(wire::Signal)> send;  // one signal to the peer through the service; may be lost
  rt::Receiver<PathCmd> commands;
  rt::WatchSender<PathKind> path;
  SessionKeys keys;

  // The task body: ends when `stop` becomes true or its sender is gone, or when every
  // command sender is gone. It leaves the route and the path watch as they are.
  static rt::Task<> run(PathManager pm, rt::WatchReceiver<bool> stop);
};

}  // namespace derurid::path
