#include "kit/link/tcp/TCPLinkSession.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "base/Utf8.h"
#include "kit/protocol/ByteReader.h"
#include "kit/protocol/ByteWriter.h"

namespace zuzoze {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr std::size_t kReadSize = 1'048'576;
// At most this many frames go to the kernel in one gathered write.
constexpr std::size_t kWriteBatch = 64;
// How long a closed socket keeps reading, so that the peer gets our last frames
// instead of a reset.
constexpr auto kDrainTime = std::chrono::seconds(2);

asio::steady_timer::duration seconds(double s) {
  return std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(s));
}
}  // namespace

TCPLinkSession::TCPLinkSession(std::shared_ptr<IoRuntime> runtime, std::string localName, TCPLinkOptions options,
                               std::optional<HelloGuard> guard, WallClockSource clock)
    : runtime_(std::move(runtime)),
      strand_(asio::make_strand(runtime_->context())),
      socket_(strand_),
      resolver_(strand_),
      pingTimer_(strand_),
      closeTimer_(strand_),
      drainTimer_(strand_),
      helloTimer_(strand_),
      events_(AsyncStream<LinkEvent>::make()),
      localName_(std::move(localName)),
      options_(options),
      guard_(guard),
      clock_(std::move(clock)),
      readBuffer_(kReadSize) {}

TCPLinkSession::~TCPLinkSession() = default;

std::shared_ptr<TCPLinkSession> TCPLinkSession::accepted(std::shared_ptr<IoRuntime> runtime,
                                                         asio::ip::tcp::socket socket, std::string localName,
                                                         TCPLinkOptions options, std::optional<HelloGuard> guard,
                                                         WallClockSource clock) {
  std::shared_ptr<TCPLinkSession> s(
      new TCPLinkSession(std::move(runtime), std::move(localName), options, guard, std::move(clock)));
  // The socket was accepted on the runtime's context; rebind it to the strand.
  const auto protocol = socket.local_endpoint().protocol();
  s->socket_.assign(protocol, socket.release());
  return s;
}

std::shared_ptr<TCPLinkSession> TCPLinkSession::outgoing(std::shared_ptr<IoRuntime> runtime, std::string host,
                                                         std::uint16_t port, std::string localName,
                                                         TCPLinkOptions options, WallClockSource clock) {
  std::shared_ptr<TCPLinkSession> s(
      new TCPLinkSession(std::move(runtime), std::move(localName), options, std::nullopt, std::move(clock)));
  s->target_.emplace(std::move(host), port);
  return s;
}

void TCPLinkSession::start(HelloHandler onHello, ClosedHandler onClosed) {
  {
    std::lock_guard lock(mutex_);
    if (isClosed_) return;
    helloHandler_ = std::move(onHello);
    closedHandler_ = std::move(onClosed);
  }
  asio::post(strand_, [self = shared_from_this()] {
    if (self->target_)
      self->connect();
    else
      self->becomeReady();
  });
}

void TCPLinkSession::connect() {
  auto self = shared_from_this();
  resolver_.async_resolve(
      target_->first, std::to_string(target_->second),
      [self](const error_code& ec, asio::ip::tcp::resolver::results_type results) {
        if (ec) return self->finish("connection failed: " + ec.message(), linkError(ec));
        asio::async_connect(self->socket_, results, [self](const error_code& ec2, const asio::ip::tcp::endpoint&) {
          if (ec2) return self->finish("connection failed: " + ec2.message(), linkError(ec2));
          self->becomeReady();
        });
      });
}

void TCPLinkSession::becomeReady() {
  {
    std::lock_guard lock(mutex_);
    if (isClosed_) return;
    connected_ = true;
  }
  error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  send(TCPFrame::Kind::hello, toBytes(localName_), {}, /*first=*/true);
  receive();
  ping();
  if (guard_) {
    helloTimer_.expires_after(seconds(guard_->timeout));
    helloTimer_.async_wait([weak = weak_from_this()](const error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->helloSeen_) return;
      self->close();
    });
  }
  events_->yield(LinkEvent::path(LinkPath::devTCP));
}

void TCPLinkSession::receive() {
  socket_.async_read_some(
      asio::buffer(readBuffer_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
        bool closed;
        {
          std::lock_guard lock(self->mutex_);
          closed = self->isClosed_;
        }
        if (closed) {
          // Draining after the end: discard until the peer's end of stream.
          if (ec) {
            self->drainTimer_.cancel();
            return;
          }
          return self->receive();
        }
        if (n > 0) {
          std::vector<TCPFrame> frames;
          try {
            frames = self->decoder_.feed(ByteView(self->readBuffer_.data(), n));
          } catch (const LinkError& e) {
            return self->finish(e.description(), LinkError::protocolError(e.description()));
          }
          if (self->guard_ && !self->helloSeen_) {
            self->bytesBeforeHello_ += n;
            // An honest peer's first frame is its hello.
            const bool helloNext = !frames.empty() && frames.front().kind == TCPFrame::Kind::hello;
            if (!helloNext && self->bytesBeforeHello_ > self->guard_->maxBytesBeforeHello) {
              const auto text = std::string("Protocol error: too much data before hello");
              return self->finish(text, LinkError::protocolError(text));
            }
          }
          for (auto& f : frames) {
            self->handle(std::move(f));
            std::lock_guard lock(self->mutex_);
            if (self->isClosed_) break;
          }
          bool endedHere;
          {
            std::lock_guard lock(self->mutex_);
            endedHere = self->isClosed_;
          }
          if (endedHere) return self->receive();
        }
        if (ec == asio::error::eof)
          return self->finish("peer closed the connection", LinkError::closed("peer closed"));
        if (ec == asio::error::operation_aborted)
          return self->finish("connection cancelled", LinkError::closed("cancelled"));
        if (ec) return self->finish("receive failed: " + ec.message(), linkError(ec));
        self->receive();
      });
}

void TCPLinkSession::handle(TCPFrame frame) {
  const auto size = frame.payload.size();
  {
    std::lock_guard lock(mutex_);
    receivedBytes_ += size;
  }
  switch (frame.kind) {
    case TCPFrame::Kind::hello: {
      auto name = base::lossyUtf8(asText(frame.payload));
      HelloHandler handler;
      {
        std::lock_guard lock(mutex_);
        name_ = name;
        handler = std::move(helloHandler_);
        helloHandler_ = nullptr;
      }
      if (!helloSeen_) {
        helloSeen_ = true;
        helloTimer_.cancel();
      }
      if (handler) handler(std::move(name));
      break;
    }
    case TCPFrame::Kind::control:
      // The peer's limit is ours: a larger message ends the session.
      if (static_cast<std::int64_t>(size) > LinkLimits::maxControlSize) {
        const auto text = "control message of " + std::to_string(size) + " bytes is too large";
        finish("Protocol error: " + text, LinkError::protocolError(text));
        break;
      }
      events_->yield(LinkEvent::control(std::move(frame.payload)));
      break;
    case TCPFrame::Kind::video:
      events_->yield(LinkEvent::videoFrame(std::move(frame.payload), false));
      break;
    case TCPFrame::Kind::videoKeyframe:
      events_->yield(LinkEvent::videoFrame(std::move(frame.payload), true));
      break;
    case TCPFrame::Kind::datagram:
      if (static_cast<std::int64_t>(size) <= LinkLimits::maxDatagramSize)
        events_->yield(LinkEvent::datagram(std::move(frame.payload)));
      break;
    case TCPFrame::Kind::ping:
      send(TCPFrame::Kind::pong, std::move(frame.payload));
      break;
    case TCPFrame::Kind::pong: {
      ByteReader r(frame.payload);
      const auto sent = r.u64();
      if (!sent) break;
      const std::int64_t now = clock_();
      const std::int64_t then = static_cast<std::int64_t>(*sent);
      std::int64_t diff;
      if (__builtin_sub_overflow(now, then, &diff)) break;
      const double rtt = diff < 0 ? 0.0 : static_cast<double>(diff) / 1000.0;
      std::lock_guard lock(mutex_);
      lastRTT_ = rtt;
      break;
    }
    case TCPFrame::Kind::close: {
      const auto text = base::lossyUtf8(asText(frame.payload));
      finish("peer closed: " + text, LinkError::closed(text));
      break;
    }
  }
}

void TCPLinkSession::send(TCPFrame::Kind kind, Bytes payload, WriteCompletion completion, bool first) {
  bool kick = false;
  {
    std::unique_lock lock(mutex_);
    if (isClosed_) {
      lock.unlock();
      if (completion) completion(asio::error::operation_aborted);
      return;
    }
    sentBytes_ += payload.size();
    OutFrame f{TCPFrame::header(kind, payload.size()), std::move(payload), std::move(completion)};
    if (first)
      queue_.push_front(std::move(f));
    else
      queue_.push_back(std::move(f));
    if (connected_ && !writing_) kick = writing_ = true;
  }
  if (kick) asio::post(strand_, [self = shared_from_this()] { self->writeQueued(); });
}

void TCPLinkSession::writeQueued() {
  auto batch = std::make_shared<std::vector<OutFrame>>();
  {
    std::lock_guard lock(mutex_);
    while (!queue_.empty() && batch->size() < kWriteBatch) {
      batch->push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (batch->empty() || isClosed_) {
      writing_ = false;
      if (batch->empty()) return;
    }
  }
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(batch->size() * 2);
  for (const auto& f : *batch) {
    buffers.emplace_back(f.header.data(), f.header.size());
    if (!f.payload.empty()) buffers.emplace_back(f.payload.data(), f.payload.size());
  }
  asio::async_write(socket_, buffers, [self = shared_from_this(), batch](const error_code& ec, std::size_t) {
    for (auto& f : *batch)
      if (f.completion) f.completion(ec);
    bool more;
    {
      std::lock_guard lock(self->mutex_);
      more = !self->queue_.empty() && !self->isClosed_ && !ec;
      if (!more) self->writing_ = false;
    }
    if (more) self->writeQueued();
  });
}

void TCPLinkSession::ping() {
  ByteWriter w(8);
  w.u64(static_cast<std::uint64_t>(clock_()));
  send(TCPFrame::Kind::ping, std::move(w).data());
  pingTimer_.expires_after(seconds(options_.pingInterval));
  pingTimer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->ping();
  });
}

std::string TCPLinkSession::peerName() const {
  std::lock_guard lock(mutex_);
  return name_;
}

Async<void> TCPLinkSession::sendControl(Bytes message) {
  if (static_cast<std::int64_t>(message.size()) > LinkLimits::maxControlSize)
    return Async<void>::failed(LinkError::protocolError("control message of " + std::to_string(message.size()) +
                                                        " bytes is too large"));
  {
    std::lock_guard lock(mutex_);
    if (isClosed_) return Async<void>::failed(LinkError::closed("session closed"));
  }
  Promise<void> promise;
  send(TCPFrame::Kind::control, std::move(message), [promise](const error_code& ec) mutable {
    if (ec)
      promise.reject(LinkError::closed(ec.message()));
    else
      promise.resolve();
  });
  return promise.async();
}

VideoSendResult TCPLinkSession::sendVideoFrame(Bytes frame, bool isKeyframe) {
  const auto size = static_cast<std::int64_t>(frame.size());
  {
    std::lock_guard lock(mutex_);
    if (isClosed_) return VideoSendResult::dropped;
    if (droppingUntilKeyframe_ && !isKeyframe) return VideoSendResult::dropped;
    if (pendingVideoBytes_ > options_.maxPendingVideoBytes) {
      droppingUntilKeyframe_ = true;
      return VideoSendResult::dropped;
    }
    droppingUntilKeyframe_ = false;
    pendingVideoBytes_ += size;
  }
  send(isKeyframe ? TCPFrame::Kind::videoKeyframe : TCPFrame::Kind::video, std::move(frame),
       [weak = weak_from_this(), size](const error_code&) {
         if (auto self = weak.lock()) {
           std::lock_guard lock(self->mutex_);
           self->pendingVideoBytes_ -= size;
         }
       });
  return VideoSendResult::sent;
}

void TCPLinkSession::sendDatagram(Bytes datagram) {
  if (static_cast<std::int64_t>(datagram.size()) > LinkLimits::maxDatagramSize) return;
  {
    std::lock_guard lock(mutex_);
    if (isClosed_) return;
  }
  send(TCPFrame::Kind::datagram, std::move(datagram));
}

LinkStats TCPLinkSession::stats() const {
  std::lock_guard lock(mutex_);
  return {LinkPath::devTCP, lastRTT_, sentBytes_, receivedBytes_};
}

void TCPLinkSession::close() {
  bool armTimer;
  {
    std::lock_guard lock(mutex_);
    if (isClosed_) return;
    armTimer = !closeTimerArmed_;
    closeTimerArmed_ = true;
  }
  auto closedLocally = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->finish("closed locally", LinkError::closed("closed locally"));
  };
  send(TCPFrame::Kind::close, toBytes("closed by " + localName_),
       [closedLocally](const error_code&) { closedLocally(); });
  if (armTimer) {
    asio::post(strand_, [self = shared_from_this(), closedLocally] {
      {
        std::lock_guard lock(self->mutex_);
        if (self->isClosed_) return;  // ended before this step ran
      }
      self->closeTimer_.expires_after(std::chrono::seconds(1));
      self->closeTimer_.async_wait([closedLocally](const error_code& ec) {
        if (!ec) closedLocally();
      });
    });
  }
}

void TCPLinkSession::finish(std::string reason, LinkError error) {
  if (strand_.running_in_this_thread())
    return finishOnStrand(std::move(reason), std::move(error));
  asio::post(strand_, [self = shared_from_this(), reason = std::move(reason), error = std::move(error)]() mutable {
    self->finishOnStrand(std::move(reason), std::move(error));
  });
}

void TCPLinkSession::finishOnStrand(std::string reason, LinkError error) {
  HelloHandler hello;
  ClosedHandler closed;
  std::deque<OutFrame> unsent;
  {
    std::lock_guard lock(mutex_);
    if (isClosed_) return;
    isClosed_ = true;
    hello = std::move(helloHandler_);
    closed = std::move(closedHandler_);
    helloHandler_ = nullptr;
    closedHandler_ = nullptr;
    unsent.swap(queue_);
  }
  pingTimer_.cancel();
  closeTimer_.cancel();
  helloTimer_.cancel();
  resolver_.cancel();
  for (auto& f : unsent)
    if (f.completion) f.completion(asio::error::operation_aborted);
  drainAndClose();
  if (!closed) return;  // never started: only marked ended
  events_->yield(LinkEvent::closed(std::move(reason)));
  events_->finish();
  if (hello) hello(std::move(error));
  closed();
}

void TCPLinkSession::drainAndClose() {
  if (!socket_.is_open()) return;
  error_code ignored;
  // What was written still goes out, then our end of the stream. The receive loop
  // reads on until the peer's end (or the drain time), so that the kernel does not
  // answer the peer's last bytes with a reset.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  drainTimer_.expires_after(kDrainTime);
  drainTimer_.async_wait([self = shared_from_this()](const error_code&) {
    error_code ignored2;
    self->socket_.close(ignored2);
  });
}

LinkError TCPLinkSession::linkError(const error_code& ec) {
  if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
      ec == asio::error::network_unreachable)
    return LinkError::hostOffline();
  if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category())
    return LinkError::hostOffline();
  return LinkError::closed(ec.message());
}

}  // namespace zuzoze
