#pragma once
// The client side of a link: pairing from a link text and connecting to a saved host.
//
// Threads: every operation may be called from any thread.
#include <memory>
#include <string>

#include "kit/link/Async.h"
#include "kit/link/LinkRecords.h"
#include "kit/link/LinkSession.h"

namespace zuzoze {

class ClientLink {
 public:
  virtual ~ClientLink() = default;

  // The code both ends show while the pairing waits (empty where a link has none);
  // throws LinkError::invalidLink for a text that is not this link's kind.
  virtual std::string pairCode(const std::string& link) = 0;
  virtual Async<SavedHost> pair(const std::string& link) = 0;
  // The session once it is up. `hostOffline` and `timedOut` failures mean the host
  // may be asleep.
  virtual Async<std::shared_ptr<LinkSession>> connect(const SavedHost& host) = 0;
};

}  // namespace zuzoze
