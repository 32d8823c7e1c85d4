#pragma once
// The client's way into a host's room: open the room's join socket, wait for the service's
// "joined", send a signed hello (with a pairing proof when this connection pairs) and wait
// for the host's signed welcome or reject.
#include <boost/url/url.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "link/src/identity.h"
#include "link/src/lib.h"
#include "link/src/pairing.h"
#include "link/src/rt.h"
#include "link/src/signal.h"

namespace derurid::client {

inline constexpr std::chrono::seconds kHelloLimit{10};
inline constexpr std::chrono::seconds kPairingHelloLimit{75};  // the owner has to approve
inline constexpr int kMaxEvictions = 4;

// What the service's close of a join socket means to the client.
Error closed_by_service(std::optional<std::uint16_t> code);

// The join parameters of one connection. Read only; copies share the identity.
struct Hello {
  std::string name;  // already clipped to 64 bytes
  boost::urls::url url;  // the room's join socket address
  std::shared_ptr<const identity::Identity> identity;
  identity::DeviceId host;
  std::optional<pairing::Secret> pair_secret;  // wiped when dropped

  Hello() = default;
  Hello(const Hello&) = default;
  Hello& operator=(const Hello&) = default;
  ~Hello() {
    if (pair_secret) util::wipe(*pair_secret);
  }

  struct Joined {
    signal::Socket socket;
    std::string host_name;  // cleaned
  };

  // The hello and its answer on an open socket: the host's name, or why not. No time limit.
  rt::Task<Result<std::string>> exchange(signal::Socket& socket, bool resume) const;
  // Opens the socket (10 s), then the exchange (10 s, or 75 s when pairing).
  rt::Task<Result<Joined>> join(bool resume) const;
  // `join`, tried again after evictions (4002) with back-off, at most five times in all.
  rt::Task<Result<Joined>> join_retrying(bool resume) const;

  // Test hook: the limits of `join` (production: 10 s / 75 s).
  rt::Duration hello_limit = kHelloLimit;
  rt::Duration pairing_limit = kPairingHelloLimit;
};

}  // namespace derurid::client
