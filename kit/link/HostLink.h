#pragma once
// The host side of a link: incoming sessions, status, pairing.
//
// Threads: every operation may be called from any thread; each stream has one reader.
#include <memory>
#include <string>

#include "kit/link/Async.h"
#include "kit/link/AsyncStream.h"
#include "kit/link/LinkRecords.h"
#include "kit/link/LinkSession.h"

namespace zuzoze {

class HostLink {
 public:
  virtual ~HostLink() = default;

  // The three streams exist from construction, before `start`; `stop` does not end them.
  // Each session once it is up; its reader owns it from then on and must close it.
  virtual std::shared_ptr<AsyncStream<std::shared_ptr<LinkSession>>> sessions() const = 0;
  // A value only when it differs from the last one; keeps the 8 newest not taken.
  virtual std::shared_ptr<AsyncStream<HostLinkStatus>> status() const = 0;
  // Brings the link up; fails with a LinkError or the platform's own error.
  virtual Async<void> start() = 0;
  virtual std::shared_ptr<AsyncStream<PairRequest>> pairRequests() const = 0;
  // Opens a pairing window and gives the link text to show; fails when not started.
  virtual Async<std::string> beginPairing() = 0;
  virtual void cancelPairing() = 0;
  virtual void approvePairing(const std::string& deviceID) = 0;
  virtual void denyPairing(const std::string& deviceID) = 0;
  // Stops accepting and closes the sessions it still holds.
  virtual void stop() = 0;
};

}  // namespace zuzoze
