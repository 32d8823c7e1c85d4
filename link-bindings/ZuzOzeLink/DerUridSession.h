#pragma once
// The kit's LinkSession over one exported library Session, and the delegate that turns the
// library's callbacks into the session's one stream of LinkEvent.
//
// Threads: the library calls the sink on its worker threads, one call at a time per session;
// the sink puts each event into the stream at once and returns, so it never holds up the
// library's workers. What waits for the reader is bounded instead: past a few megabytes
// datagrams are dropped, and past `maxPendingBytes` the session ends ("events_overflowed").
// `finished` is the only state shared between those threads, senders and the close timer; it
// is guarded by the sink's lock.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kit/link/LinkSession.h"
#include "link-bindings/DerUrid/DerUrid.h"

namespace zuzoze {

LinkPath linkPath(DerUrid::PathKind p);

class SessionEventSink final : public DerUrid::SessionDelegate {
 public:
  // Payload bytes (and a little per event) that may wait for the reader.
  static constexpr std::size_t maxPendingBytes = 64u << 20;
  static constexpr std::size_t maxPendingForDatagrams = 8u << 20;
  static constexpr std::size_t eventCost = 64;

  SessionEventSink();

  const std::shared_ptr<AsyncStream<LinkEvent>>& events() const { return events_; }
  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  // Puts the close with `reason` and ends the stream, unless a close was put already.
  void finish(const std::string& reason);
  // Runs once when the reader falls too far behind (it closes the library's session).
  void setOnOverflow(std::function<void()> onOverflow);

  void onControl(DerUrid::Bytes data) override { put(LinkEvent::control(std::move(data))); }
  void onVideoFrame(DerUrid::Bytes data, bool keyframe) override {
    put(LinkEvent::videoFrame(std::move(data), keyframe));
  }
  void onDatagram(DerUrid::Bytes data) override;
  void onPath(DerUrid::PathKind path) override { put(LinkEvent::path(linkPath(path))); }
  void onClosed(std::string reason) override { finish(reason); }

 private:
  void put(LinkEvent event);

  std::shared_ptr<AsyncStream<LinkEvent>> events_;
  mutable std::mutex mutex_;
  bool finished_ = false;
  std::function<void()> onOverflow_;
};

class DerUridSession final : public LinkSession {
 public:
  static constexpr std::chrono::milliseconds defaultCloseGrace{3000};

  // The sink must already be the core's delegate. Reads the peer once.
  DerUridSession(std::shared_ptr<DerUrid::SessionProtocol> core, std::shared_ptr<SessionEventSink> sink,
                 std::chrono::milliseconds closeGrace = defaultCloseGrace);

  std::string peerName() const override { return peerName_; }
  std::string peerID() const override { return peerID_; }
  std::shared_ptr<AsyncStream<LinkEvent>> events() const override { return sink_->events(); }
  Async<void> sendControl(Bytes message) override;
  VideoSendResult sendVideoFrame(Bytes frame, bool isKeyframe) override;
  void sendDatagram(Bytes datagram) override;
  LinkStats stats() const override;
  // Closes the library session once the control messages sent before have been written (a bye
  // says why; a close at once would drop it), within a second at most; later ones are refused.
  // If the library has not reported the close within the grace, the stream ends with "closed
  // locally".
  void close() override;

  const std::shared_ptr<SessionEventSink>& sink() const { return sink_; }

 private:
  std::string peerName_;
  std::string peerID_;
  std::shared_ptr<DerUrid::SessionProtocol> core_;
  std::shared_ptr<SessionEventSink> sink_;
  std::chrono::milliseconds closeGrace_;
  std::mutex sendMutex_;
  bool closing_ = false;
  std::optional<Async<void>> lastControl_;  // the newest control message's send
};

}  // namespace zuzoze
