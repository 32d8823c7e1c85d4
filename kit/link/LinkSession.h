#pragma once
// One open session of any link: the development TCP link or the adapters over the
// networking library implement it. Shared by reference (std::shared_ptr); compare
// sessions by identity.
//
// Threads: every operation may be called from any thread. `events()` has exactly
// one reader (see AsyncStream.h for how a worker thread or an event loop reads it).
#include <memory>
#include <string>

#include "kit/link/Async.h"
#include "kit/link/AsyncStream.h"
#include "kit/link/LinkTypes.h"
#include "kit/protocol/Bytes.h"

namespace zuzoze {

class LinkSession {
 public:
  virtual ~LinkSession() = default;

  // The peer's display name.
  virtual std::string peerName() const = 0;
  // The peer's stable device id; links without one report the name.
  virtual std::string peerID() const { return peerName(); }
  // The same stream on every call, created with the session, unbounded. Events
  // come in the order the link produced them; exactly one `closed` comes last.
  virtual std::shared_ptr<AsyncStream<LinkEvent>> events() const = 0;
  // Reliable, in order. Completes once the link has taken the bytes; fails with
  // `LinkError::protocolError` over LinkLimits::maxControlSize (checked first) and
  // `LinkError::closed("session closed")` once the session has ended.
  virtual Async<void> sendControl(Bytes message) = 0;
  // Never fails and never waits for the network: `sent`, or `dropped` after which
  // only a keyframe is taken. A frame reaches the peer whole or not at all.
  virtual VideoSendResult sendVideoFrame(Bytes frame, bool isKeyframe) = 0;
  // Fire and forget; over LinkLimits::maxDatagramSize, or after the end, dropped silently.
  virtual void sendDatagram(Bytes datagram) = 0;
  // A snapshot, without waiting; after the end, the last counters.
  virtual LinkStats stats() const = 0;
  // Ends the session from this side. Any number of calls, any thread: exactly one
  // `closed` event follows.
  virtual void close() = 0;
};

}  // namespace zuzoze
