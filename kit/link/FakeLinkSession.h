#pragma once
// A LinkSession for tests of the roles above the link: it records what was sent,
// lets the test deliver events as if from the peer, and follows the session rules
// (size limits, one `closed` event, nothing after the end).
#include <mutex>
#include <string>
#include <vector>

#include "kit/link/LinkError.h"
#include "kit/link/LinkSession.h"

namespace zuzoze {

class FakeLinkSession final : public LinkSession {
 public:
  struct SentVideo {
    Bytes bytes;
    bool isKeyframe;
  };

  explicit FakeLinkSession(std::string peerName = "peer", std::string peerID = {})
      : peerName_(std::move(peerName)), peerID_(std::move(peerID)) {}

  // --- LinkSession ---
  std::string peerName() const override { return peerName_; }
  std::string peerID() const override { return peerID_.empty() ? peerName_ : peerID_; }
  std::shared_ptr<AsyncStream<LinkEvent>> events() const override { return events_; }

  Async<void> sendControl(Bytes message) override {
    if (static_cast<std::int64_t>(message.size()) > LinkLimits::maxControlSize)
      return Async<void>::failed(LinkError::protocolError("control message of " + std::to_string(message.size()) +
                                                          " bytes is too large"));
    std::lock_guard lock(mutex_);
    if (closed_) return Async<void>::failed(LinkError::closed("session closed"));
    controls_.push_back(std::move(message));
    stats_.bytesSent += controls_.back().size();
    return Async<void>::ready();
  }
  VideoSendResult sendVideoFrame(Bytes frame, bool isKeyframe) override {
    std::lock_guard lock(mutex_);
    if (closed_ || (waitingForKeyframe_ && !isKeyframe) || dropVideo_) {
      waitingForKeyframe_ = true;
      return VideoSendResult::dropped;
    }
    waitingForKeyframe_ = false;
    stats_.bytesSent += frame.size();
    videos_.push_back({std::move(frame), isKeyframe});
    return VideoSendResult::sent;
  }
  void sendDatagram(Bytes datagram) override {
    std::lock_guard lock(mutex_);
    if (closed_ || static_cast<std::int64_t>(datagram.size()) > LinkLimits::maxDatagramSize) return;
    stats_.bytesSent += datagram.size();
    datagrams_.push_back(std::move(datagram));
  }
  LinkStats stats() const override {
    std::lock_guard lock(mutex_);
    return stats_;
  }
  void close() override {
    {
      std::lock_guard lock(mutex_);
      closeAsked_ = true;
      if (endsLater_) return;
    }
    end("closed locally");
  }

  // --- driving it from a test ---
  // Delivers an event as if from the peer; a `closed` event ends the session.
  void deliver(LinkEvent event) {
    if (auto* c = event.as<LinkEvent::Closed>()) return end(c->reason);
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
    }
    events_->yield(std::move(event));
  }
  // Ends the session as if the link reported `reason`.
  void end(std::string reason) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    events_->yield(LinkEvent::closed(std::move(reason)));
    events_->finish();
  }
  // While set, every video frame is dropped (and the next must be a keyframe).
  void setDropVideo(bool drop) {
    std::lock_guard lock(mutex_);
    dropVideo_ = drop;
  }
  // While set, a local close only asks: the end comes when the test calls `end`, as over the
  // network once the peer has answered.
  void setEndsLater(bool later) {
    std::lock_guard lock(mutex_);
    endsLater_ = later;
  }
  void setStats(LinkStats stats) {
    std::lock_guard lock(mutex_);
    stats_ = stats;
  }

  std::vector<Bytes> sentControls() const {
    std::lock_guard lock(mutex_);
    return controls_;
  }
  std::vector<SentVideo> sentVideo() const {
    std::lock_guard lock(mutex_);
    return videos_;
  }
  std::vector<Bytes> sentDatagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }
  bool isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  bool closeAsked() const {
    std::lock_guard lock(mutex_);
    return closeAsked_;
  }

 private:
  const std::string peerName_;
  const std::string peerID_;
  const std::shared_ptr<AsyncStream<LinkEvent>> events_ = AsyncStream<LinkEvent>::make();
  mutable std::mutex mutex_;
  bool closed_ = false;
  bool closeAsked_ = false;
  bool endsLater_ = false;
  bool dropVideo_ = false;
  bool waitingForKeyframe_ = false;
  LinkStats stats_{LinkPath::loopback, std::nullopt, 0, 0};
  std::vector<Bytes> controls_;
  std::vector<SentVideo> videos_;
  std::vector<Bytes> datagrams_;
};

}  // namespace zuzoze
