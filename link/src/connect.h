#pragma once
// The client role's way to a host: join the host's room and be welcomed, then run pinned
// QUIC over the service relay, open the control stream, start the path manager, the
// candidate gathering and the signalling task, and hand back a running session. The
// signalling task keeps the join socket for the connection: it carries relay batches both
// ways, passes candidate lists on and rejoins with a resuming hello after a loss.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "link/src/client.h"
#include "link/src/mux.h"
#include "link/src/path.h"
#include "link/src/session.h"
#include "link/src/signal.h"
#include "link/src/util.h"

namespace derurid::client {

inline constexpr std::chrono::seconds kHandshakeLimit{15};
inline constexpr std::chrono::seconds kStopDelay{1};  // from the session's end to the stop flag

struct ClientConfig {
  std::string service_url;
  SecretBytes identity_secret;  // 32 bytes; wiped when dropped
  std::string device_name;
  std::string host_id;  // 64 hex digits; white space around it is ignored
  std::optional<SecretBytes> pair_secret;  // 16 bytes, only when this connection pairs
  bool allow_loopback = false;
  bool force_relay = false;  // no UDP socket: the session stays on the relay
  std::optional<rt::Duration> cands_interval;  // 15 s when unset
  bool loopback_only = false;

  // Test hooks; production leaves them alone.
  struct Limits {
    rt::Duration hello = kHelloLimit;
    rt::Duration pairing_hello = kPairingHelloLimit;
    rt::Duration handshake = kHandshakeLimit;
    signal::PumpTimes pump;
  } limits;
};

// Holds the connection's QUIC connection once it is established; set once.
class ConnectionCell {
 public:
  void set(quic::Connection c) {
    std::lock_guard lk(mu_);
    if (!c_) c_ = std::move(c);
  }
  std::optional<quic::Connection> get() const {
    std::lock_guard lk(mu_);
    return c_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<quic::Connection> c_;
};

// The signalling task of one connection, with everything it is handed.
struct Signalling {
  std::optional<signal::Socket> socket;  // absent: start with a rejoin
  Hello hello;
  std::shared_ptr<mux::Mux> mux;
  std::shared_ptr<mux::Route> route;  // the host's relay route
  rt::Sender<path::PathCmd> commands;
  std::shared_ptr<ConnectionCell> connection;
  std::shared_ptr<rt::OnceText> reason_override;
  rt::Receiver<mux::RelayPacket> relay;
  rt::Receiver<std::string> texts;  // ready-made service texts
  rt::WatchReceiver<bool> stop;
  signal::Backoff backoff;
  signal::PumpTimes pump_times;

  // Runs until the stop flag is raised (or its sender is gone), or the host no longer holds
  // this client's session.
  static rt::Task<> run(Signalling s);
};

// Reaches the host and returns its running session. Must run on the library's runtime.
rt::Task<Result<session::Session>> connect(ClientConfig config);

// What a failed QUIC handshake means to the caller.
Error handshake_error(const quic::ConnEnd& end);

}  // namespace derurid::client
