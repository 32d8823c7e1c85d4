#include "link-bindings/ZuzOzeLink/DerUridSession.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "kit/link/LinkError.h"
#include "link-bindings/ZuzOzeLink/LinkErrorMapping.h"

namespace zuzoze {

LinkPath linkPath(DerUrid::PathKind p) {
  switch (p) {
    case DerUrid::PathKind::relay: return LinkPath::relay;
    case DerUrid::PathKind::directLocal: return LinkPath::directLocal;
    case DerUrid::PathKind::directIpv6: return LinkPath::directIPv6;
    case DerUrid::PathKind::directInternet: return LinkPath::directInternet;
    case DerUrid::PathKind::loopback: return LinkPath::loopback;
  }
  return LinkPath::relay;
}

namespace {

std::size_t weightOf(const LinkEvent& e) {
  std::size_t n = SessionEventSink::eventCost;
  if (auto* c = e.as<LinkEvent::Control>()) n += c->bytes.size();
  if (auto* v = e.as<LinkEvent::VideoFrame>()) n += v->bytes.size();
  if (auto* d = e.as<LinkEvent::Datagram>()) n += d->bytes.size();
  return n;
}

}  // namespace

SessionEventSink::SessionEventSink() : events_(AsyncStream<LinkEvent>::make(0, weightOf)) {}

void SessionEventSink::finish(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(finished_, true)) return;
  }
  // One step, so that whoever reads the close also finds the stream ended.
  events_->finishWith(LinkEvent::closed(reason));
}

void SessionEventSink::setOnOverflow(std::function<void()> onOverflow) {
  std::lock_guard lock(mutex_);
  onOverflow_ = std::move(onOverflow);
}

void SessionEventSink::onDatagram(DerUrid::Bytes data) {
  // Datagrams may be lost anyway; a reader this far behind has no use for old ones.
  if (events_->pendingWeight() + eventCost + data.size() > maxPendingForDatagrams) return;
  events_->yield(LinkEvent::datagram(std::move(data)));
}

void SessionEventSink::put(LinkEvent event) {
  if (events_->pendingWeight() + weightOf(event) <= maxPendingBytes) {
    events_->yield(std::move(event));
    return;
  }
  std::function<void()> overflow;
  {
    std::lock_guard lock(mutex_);
    overflow = std::exchange(onOverflow_, nullptr);
  }
  finish("events_overflowed");
  if (overflow) overflow();
}

DerUridSession::DerUridSession(std::shared_ptr<DerUrid::SessionProtocol> core, std::shared_ptr<SessionEventSink> sink,
                               std::chrono::milliseconds closeGrace)
    : core_(std::move(core)), sink_(std::move(sink)), closeGrace_(closeGrace) {
  auto peer = core_->peer();
  peerName_ = std::move(peer.name);
  peerID_ = std::move(peer.deviceId);
  sink_->setOnOverflow([weak = std::weak_ptr<DerUrid::SessionProtocol>(core_)] {
    if (auto core = weak.lock()) core->close();
  });
}

Async<void> DerUridSession::sendControl(Bytes message) {
  if (static_cast<std::int64_t>(message.size()) > LinkLimits::maxControlSize)
    return Async<void>::failed(
        LinkError::protocolError("control message of " + std::to_string(message.size()) + " bytes is too large"));
  std::lock_guard lk(sendMutex_);
  if (closing_ || sink_->finished()) return Async<void>::failed(LinkError::closed("session closed"));
  Promise<void> mapped;
  auto sent = core_->sendControl(std::move(message));
  lastControl_ = sent;
  sent.onComplete([mapped](const Async<void>& sent) mutable {
    if (auto e = sent.error()) {
      mapped.reject(linkErrorMapping(e));
    } else {
      mapped.resolve();
    }
  });
  return mapped.async();
}

VideoSendResult DerUridSession::sendVideoFrame(Bytes frame, bool isKeyframe) {
  if (sink_->finished()) return VideoSendResult::dropped;
  // The library decides within the call: the result is ready when it returns.
  const auto r = core_->sendVideoFrame(std::move(frame), isKeyframe).get();
  return r == DerUrid::VideoSend::sent ? VideoSendResult::sent : VideoSendResult::dropped;
}

void DerUridSession::sendDatagram(Bytes datagram) {
  if (static_cast<std::int64_t>(datagram.size()) > LinkLimits::maxDatagramSize) return;
  if (sink_->finished()) return;
  core_->sendDatagram(std::move(datagram));
}

LinkStats DerUridSession::stats() const {
  const auto s = core_->stats();
  return LinkStats{linkPath(s.path), static_cast<double>(s.rttMs), s.bytesSent, s.bytesReceived};
}

void DerUridSession::close() {
  std::optional<Async<void>> last;
  {
    std::lock_guard lk(sendMutex_);
    if (closing_ || sink_->finished()) return;
    closing_ = true;
    last = std::move(lastControl_);
  }
  // The library is asked once, by whichever comes first.
  auto closeCore = [core = core_, asked = std::make_shared<std::atomic<bool>>(false)] {
    if (!asked->exchange(true)) core->close();
  };
  // Messages are written in order: once the last one is out, so are all before it.
  if (last) {
    last->onComplete([closeCore](const Async<void>&) { closeCore(); });
  } else {
    closeCore();
  }
  // A peer that reads nothing holds the last message back for a second at most. The library
  // normally reports its own close at once; the grace only covers one that never comes.
  std::thread([closeCore, sink = sink_, grace = closeGrace_] {
    const auto flush = std::min<std::chrono::milliseconds>(grace, std::chrono::seconds(1));
    std::this_thread::sleep_for(flush);
    closeCore();
    std::this_thread::sleep_for(grace - flush);
    sink->finish("closed locally");
  }).detach();
}

}  // namespace zuzoze
