#pragma once
// One session of the development link over one TCP connection. The same class
// serves both ends: the host link wraps each accepted connection, the client link
// its outgoing one.
//
// Threads: every connection callback, the ping timer and the delayed close run on
// the session's strand of its IoRuntime; the hello and closed handlers run there
// too. The LinkSession operations may be called from any thread.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kit/link/LinkError.h"
#include "kit/link/LinkSession.h"
#include "kit/link/tcp/IoRuntime.h"
#include "kit/link/tcp/TCPFrame.h"
#include "kit/link/tcp/TCPLinkOptions.h"
#include "kit/media/WallClock.h"

namespace zuzoze {

class TCPLinkSession final : public LinkSession, public std::enable_shared_from_this<TCPLinkSession> {
 public:
  // The peer's name on its first hello, or the error that ended the session before it.
  using HelloHandler = std::function<void(std::variant<std::string, LinkError>)>;
  using ClosedHandler = std::function<void()>;

  // Limits for a connection nobody vouches for (the host's accepted ones): it is
  // closed when it has not said hello within `timeout` seconds, or when it sends
  // more than `maxBytesBeforeHello` before its hello.
  struct HelloGuard {
    double timeout;
    std::size_t maxBytesBeforeHello;
  };

  // An accepted, connected socket.
  static std::shared_ptr<TCPLinkSession> accepted(std::shared_ptr<IoRuntime> runtime,
                                                  boost::asio::ip::tcp::socket socket, std::string localName,
                                                  TCPLinkOptions options, std::optional<HelloGuard> guard = {},
                                                  WallClockSource clock = WallClock::nowMicros);
  // A connection to `host`:`port`, made by `start`.
  static std::shared_ptr<TCPLinkSession> outgoing(std::shared_ptr<IoRuntime> runtime, std::string host,
                                                  std::uint16_t port, std::string localName, TCPLinkOptions options,
                                                  WallClockSource clock = WallClock::nowMicros);
  ~TCPLinkSession() override;

  // Called once, right after construction. The session holds both handlers
  // until it ends.
  void start(HelloHandler onHello, ClosedHandler onClosed);

  std::string peerName() const override;
  std::shared_ptr<AsyncStream<LinkEvent>> events() const override { return events_; }
  Async<void> sendControl(Bytes message) override;
  VideoSendResult sendVideoFrame(Bytes frame, bool isKeyframe) override;
  void sendDatagram(Bytes datagram) override;
  LinkStats stats() const override;
  void close() override;

  // Maps a socket or resolver error: unreachable or refused hosts and name
  // failures are `hostOffline`, the rest `closed` with the error's text.
  static LinkError linkError(const boost::system::error_code& ec);

 private:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using WriteCompletion = std::function<void(const boost::system::error_code&)>;
  struct OutFrame {
    std::array<std::uint8_t, 5> header;
    Bytes payload;
    WriteCompletion completion;
  };

  TCPLinkSession(std::shared_ptr<IoRuntime> runtime, std::string localName, TCPLinkOptions options,
                 std::optional<HelloGuard> guard, WallClockSource clock);

  void connect();
  void becomeReady();
  void receive();
  void handle(TCPFrame frame);
  void send(TCPFrame::Kind kind, Bytes payload, WriteCompletion completion = {}, bool first = false);
  void writeQueued();
  void ping();
  void finish(std::string reason, LinkError error);
  void finishOnStrand(std::string reason, LinkError error);
  void drainAndClose();

  // Declared first: destroyed last, after the socket and timers.
  std::shared_ptr<IoRuntime> runtime_;
  Strand strand_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer pingTimer_;
  boost::asio::steady_timer closeTimer_;  // the deadline of a local close
  boost::asio::steady_timer drainTimer_;  // how long an ended socket reads on
  boost::asio::steady_timer helloTimer_;
  std::shared_ptr<AsyncStream<LinkEvent>> events_;
  const std::string localName_;
  const TCPLinkOptions options_;
  const std::optional<HelloGuard> guard_;
  const WallClockSource clock_;
  std::optional<std::pair<std::string, std::uint16_t>> target_;  // outgoing only

  mutable std::mutex mutex_;
  std::string name_;
  bool isClosed_ = false;
  bool closeTimerArmed_ = false;
  HelloHandler helloHandler_;
  ClosedHandler closedHandler_;
  std::int64_t pendingVideoBytes_ = 0;
  bool droppingUntilKeyframe_ = false;
  std::uint64_t sentBytes_ = 0;
  std::uint64_t receivedBytes_ = 0;
  std::optional<double> lastRTT_;
  std::deque<OutFrame> queue_;
  bool connected_ = false;
  bool writing_ = false;

  // Strand only.
  TCPFrameDecoder decoder_;
  Bytes readBuffer_;
  bool helloSeen_ = false;
  std::size_t bytesBeforeHello_ = 0;
};

}  // namespace zuzoze
