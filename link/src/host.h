#pragma once
// The host role: one node that holds its room on the rendezvous service, admits devices by
// signed hellos (paired devices, or new ones that prove a pairing link and that the owner
// approves), and turns each admitted device's QUIC connection into a session.
//
// Every host task works on one shared `Inner`, whose changing part (`State`) sits behind one
// plain lock, held only for short work that never waits. Lock order: the state lock first,
// then a link's own lock; `emit_status` takes the state lock itself, so it is called after
// releasing it. Events for the application go out on one unbounded channel.
#include <atomic>
#include <boost/url/url.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "link/src/gather.h"
#include "link/src/identity.h"
#include "link/src/lib.h"
#include "link/src/mux.h"
#include "link/src/pairing.h"
#include "link/src/path.h"
#include "link/src/quic/quic.h"
#include "link/src/rt.h"
#include "link/src/session.h"
#include "link/src/signal.h"
#include "link/src/wire.h"

namespace derurid::host {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kPairingWindow{600};
inline constexpr std::chrono::seconds kApprovalTimeout{60};
inline constexpr std::size_t kReplayEntries = 64;
inline constexpr std::uint64_t kReplayKeepMs = 240'001;
inline constexpr std::size_t kOutgoingRelay = 2048;

struct HostStatus {
  bool service_connected = false;
  bool pairing_open = false;
  std::uint32_t sessions = 0;
  std::optional<std::string> service_error;
  bool operator==(const HostStatus&) const = default;
};

struct HostEvent {
  struct Status {
    HostStatus status;
  };
  struct PairRequest {
    PairedDevice device;
    std::string code;
  };
  // A pending request ended without approval (the bridge does not forward it).
  struct PairRequestEnded {
    std::string device_id;
  };
  struct Paired {
    PairedDevice device;
  };
  struct Session {
    session::Session session;
  };
  std::variant<Status, PairRequest, PairRequestEnded, Paired, Session> v;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&v);
  }
};

// Fixed delays of the host and its clocks; the defaults are the product's, tests shorten them.
struct Timing {
  rt::Duration join_grace = std::chrono::seconds(5);        // a joiner's time to be accepted
  rt::Duration admission_limit = std::chrono::seconds(30);  // welcome to QUIC attempt
  rt::Duration handshake_limit = std::chrono::seconds(15);
  rt::Duration control_limit = session::kControlStreamLimit;
  rt::Duration stop_delay = std::chrono::milliseconds(250);
  rt::Duration route_linger = std::chrono::seconds(1);
  rt::Duration forbidden_retry = std::chrono::seconds(60);
  signal::PumpTimes pump;
  std::function<std::uint64_t()> wall_ms;  // signed time stamps; default util::now_ms
  gather::Config gather;                    // STUN servers and router of the gathering task
};

// What the link bridge hands to `HostNode::start`. The identity seed is wiped when dropped.
struct HostConfig {
  std::optional<session::VideoBudget> video_budget;
  std::optional<rt::Duration> pairing_window;
  std::optional<rt::Duration> cands_interval;
  std::optional<rt::Duration> approval_timeout;
  bool loopback_only = false;
  std::string service_url;
  SecretBytes identity_secret;
  std::string device_name;
  std::vector<PairedDevice> paired;
  bool allow_loopback = false;
  bool force_relay = false;
  bool auto_approve_pairing = false;
  Timing timing;
};

struct PendingPair {
  std::string name;
  identity::DeviceId device;
  wire::Nonce nonce{};
  wire::PeerId peer{};
};

// The open pairing window. Not copyable; its secret is wiped when it goes.
struct Pairing {
  std::optional<PendingPair> pending;
  Clock::time_point deadline;
  pairing::Secret secret{};
  std::optional<identity::DeviceId> claimed;

  Pairing(Clock::time_point d, const pairing::Secret& s) : deadline(d), secret(s) {}
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;
  ~Pairing() { util::wipe(secret); }
};

// One admitted device's way in.
class Link {
 public:
  Link(std::string name, std::shared_ptr<mux::Route> route, identity::DeviceId device, wire::PeerId peer,
       bool pairing);

  const std::string name;
  const std::shared_ptr<mux::Route> route;
  rt::Sender<path::PathCmd> path_tx;  // set once; try_send is thread-safe
  const identity::DeviceId device;
  const bool pairing;
  // A QUIC connection for this link is being set up or running.
  std::atomic<bool> in_use{false};

  std::optional<wire::PeerId> peer() const;
  void set_peer(std::optional<wire::PeerId> p);
  // The receiving end of the path commands, once.
  std::optional<rt::Receiver<path::PathCmd>> take_path_rx();
  std::optional<quic::Connection> conn() const;
  void set_conn(std::optional<quic::Connection> c);
  // Closes the stored connection, if any, with an application code.
  void close_conn(std::uint64_t code, std::string_view reason);

 private:
  Link(std::string name, std::shared_ptr<mux::Route> route, identity::DeviceId device, wire::PeerId peer,
       bool pairing, std::pair<rt::Sender<path::PathCmd>, rt::Receiver<path::PathCmd>> channel);
  mutable std::mutex peer_mu_, path_mu_, conn_mu_;
  std::optional<wire::PeerId> peer_;
  std::optional<rt::Receiver<path::PathCmd>> path_rx_;
  std::optional<quic::Connection> conn_;
};

struct ReplayEntry {
  wire::Nonce nonce;
  std::uint64_t expiry_ms;
};

struct State {
  std::vector<std::shared_ptr<Link>> links;  // in admission order, newest last
  std::optional<std::string> service_error;
  std::optional<Pairing> pairing;
  std::optional<HostStatus> last_status;
  std::unordered_map<identity::DeviceId, std::string> paired;
  std::map<wire::PeerId, bool> joined;  // peer id -> accepted
  std::unordered_map<identity::DeviceId, std::deque<ReplayEntry>> replay;
  std::uint64_t pairing_generation = 0;
  std::uint64_t route_counter = 1;
  std::uint32_t sessions = 0;
  bool service_connected = false;
  bool stopped = false;
};

class Inner : public std::enable_shared_from_this<Inner> {
 public:
  // Filled once by HostNode::start.
  std::optional<session::VideoBudget> video_budget;
  std::optional<rt::Duration> pairing_window;
  std::optional<rt::Duration> cands_interval;
  std::optional<rt::Duration> approval_timeout;
  bool loopback_only = false;
  boost::urls::url service;
  std::string service_url;
  std::string name;
  identity::Identity identity;
  std::shared_ptr<mux::Mux> mux;
  std::shared_ptr<quic::Endpoint> endpoint;
  rt::Sender<HostEvent> events;
  rt::Sender<std::string> to_service;
  rt::WatchReceiver<gather::List> candidates;
  rt::WatchSender<bool> stop;
  bool allow_loopback = false;
  bool force_relay = false;
  bool auto_approve_pairing = false;
  std::atomic<bool> keep_older_sessions{false};
  Timing timing;

  Inner(identity::Identity id, rt::WatchSender<bool> stop_tx, rt::WatchReceiver<gather::List> cands)
      : identity(std::move(id)), candidates(std::move(cands)), stop(std::move(stop_tx)) {}

  // The state behind its lock, for one short step.
  class Locked {
   public:
    explicit Locked(Inner& in) : lk_(in.mu_), s_(in.state_) {}
    State* operator->() { return &s_; }
    State& operator*() { return s_; }
    void unlock() { lk_.unlock(); }

   private:
    std::unique_lock<std::mutex> lk_;
    State& s_;
  };
  Locked lock() { return Locked(*this); }

  std::uint64_t now_ms() const;
  HostStatus status_of(const State& s) const;
  // Sends a Status event when the status differs from the last one sent. Not under the lock.
  void emit_status();
  void emit(HostEvent e) { (void)events.try_send(std::move(e)); }
  // Out of `links` (by identity) and its route out of the multiplexer. Lock held.
  void remove_link(State& s, const std::shared_ptr<Link>& link);
  // Ends a request that will not be approved: event, signed reject, kick.
  void drop_pending(std::optional<PendingPair> pending, std::string_view reason);

  // Signalling (host_signal.cpp).
  void send_to_peer(const wire::PeerId& peer, const wire::Signal& signal);
  // Kicks a peer that is in the room without an accepted hello or a pending request; true if it did.
  bool kick_unaccepted(const wire::PeerId& peer);
  void on_service_text(const std::string& text);
  void on_leave(const wire::PeerId& peer);
  void on_socket_lost();
  // Unbinds the links of a peer (all links when `peer` is absent) after a leave or a loss.
  void unbind_links(State& s, const std::optional<wire::PeerId>& peer);

  // Admission (host_admit.cpp).
  void on_hello(const wire::PeerId& peer, const wire::Signal& hello);
  void accept(State& s, const wire::PeerId& peer, const identity::DeviceId& device, std::string name,
              bool pairing, const wire::Nonce& nonce);

 private:
  std::mutex mu_;
  State state_;
};

// A handle on a running host; copies share it.
class HostNode {
 public:
  // Must run inside the runtime context: it spawns the signalling task and the accept loop.
  static Result<std::pair<HostNode, rt::Receiver<HostEvent>>> start(HostConfig config);

  std::string begin_pairing();
  void cancel_pairing();
  void approve_pairing(std::string_view device_id);
  void deny_pairing(std::string_view device_id);
  void set_paired(const std::vector<PairedDevice>& devices);
  void set_keep_older_sessions(bool keep);
  HostStatus status();
  void shutdown();

  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  explicit HostNode(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

std::unordered_map<identity::DeviceId, std::string> parse_paired(const std::vector<PairedDevice>& devices);

// The tasks.
rt::Task<> signalling(std::shared_ptr<Inner> inner, rt::Receiver<mux::RelayPacket> relay,
                      rt::Receiver<std::string> texts);
rt::Task<> accept_loop(std::shared_ptr<Inner> inner);
rt::Task<> establish(std::shared_ptr<Inner> inner, std::shared_ptr<Link> link, quic::Connection conn);

}  // namespace derurid::host
