#pragma once
// The host end of the development link: listens on a TCP port, wraps each
// accepted connection in a TCPLinkSession and hands it out once its peer said
// hello. No identity, no encryption, no approval: so it listens on loopback
// unless a bind address is given, and bounds what a silent connection may cost.
//
// Threads: the listener's callbacks run on its strand of the IoRuntime; the
// sessions' hello and closed handlers on their own strands. All shared state is
// behind one lock; every operation may be called from any thread.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kit/link/HostLink.h"
#include "kit/link/tcp/IoRuntime.h"
#include "kit/link/tcp/TCPLinkOptions.h"
#include "kit/link/tcp/TCPLinkSession.h"

namespace zuzoze {

class TCPHostLink final : public HostLink, public std::enable_shared_from_this<TCPHostLink> {
 public:
  // Most a connection may send before its hello (an honest peer sends its hello first).
  static constexpr std::size_t maxBytesBeforeHello = 64 * 1024;

  // `port` 0 lets the system choose. Without `bindHost` the link listens on
  // 127.0.0.1; "0.0.0.0" (or "::") listens everywhere. `runtime` defaults to a
  // fresh one of the link's own.
  static std::shared_ptr<TCPHostLink> make(std::string hostName, std::uint16_t port,
                                           std::optional<std::string> bindHost,
                                           std::optional<std::string> advertisedHost, TCPLinkOptions options,
                                           std::shared_ptr<IoRuntime> runtime = nullptr);
  ~TCPHostLink() override;

  // The listener's port once it listens; absent before `start` and after `stop`.
  std::optional<std::uint16_t> boundPort() const;

  std::shared_ptr<AsyncStream<std::shared_ptr<LinkSession>>> sessions() const override { return sessions_; }
  std::shared_ptr<AsyncStream<HostLinkStatus>> status() const override { return status_; }
  // Fails with the resolver's error unchanged (a boost::system::system_error)
  // when the bind name does not resolve, and with `serviceUnreachable("listener: …")`
  // when binding or listening fails. Never throws.
  Async<void> start() override;
  std::shared_ptr<AsyncStream<PairRequest>> pairRequests() const override { return pairRequests_; }
  Async<std::string> beginPairing() override;
  void cancelPairing() override;
  void approvePairing(const std::string&) override {}
  void denyPairing(const std::string&) override {}
  void stop() override;

 private:
  TCPHostLink(std::string hostName, std::uint16_t port, std::optional<std::string> bindHost,
              std::optional<std::string> advertisedHost, TCPLinkOptions options, std::shared_ptr<IoRuntime> runtime);

  void listen(const boost::asio::ip::tcp::endpoint& endpoint, Promise<void> promise);
  void acceptNext();
  void accept(boost::asio::ip::tcp::socket socket);
  template <class Change>
  void updateStatus(Change change);
  std::string advertisedText() const;

  std::shared_ptr<IoRuntime> runtime_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer retryTimer_;
  const std::shared_ptr<AsyncStream<std::shared_ptr<LinkSession>>> sessions_;
  const std::shared_ptr<AsyncStream<HostLinkStatus>> status_;
  const std::shared_ptr<AsyncStream<PairRequest>> pairRequests_;
  const std::string hostName_;
  const std::uint16_t requestedPort_;
  const std::optional<std::string> bindHost_;
  const std::optional<std::string> advertisedHost_;
  const TCPLinkOptions options_;

  std::mutex publishMutex_;  // keeps status values in the order they were made
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> listener_;
  std::optional<std::uint16_t> port_;
  bool stopped_ = false;
  std::map<TCPLinkSession*, std::shared_ptr<TCPLinkSession>> openSessions_;
  std::map<TCPLinkSession*, std::weak_ptr<TCPLinkSession>> waitingSessions_;  // no hello yet
  HostLinkStatus currentStatus_;
};

}  // namespace zuzoze
