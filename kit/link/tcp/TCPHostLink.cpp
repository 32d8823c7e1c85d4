#include "kit/link/tcp/TCPHostLink.h"

#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <vector>

#include "kit/link/tcp/DevPairLink.h"
#include "kit/link/tcp/LocalAddress.h"

namespace zuzoze {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
bool listensEverywhere(const std::string& host) { return host == "0.0.0.0" || host == "::"; }

bool isTransient(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE || ec == asio::error::connection_reset;
}
}  // namespace

std::shared_ptr<TCPHostLink> TCPHostLink::make(std::string hostName, std::uint16_t port,
                                               std::optional<std::string> bindHost,
                                               std::optional<std::string> advertisedHost, TCPLinkOptions options,
                                               std::shared_ptr<IoRuntime> runtime) {
  if (!runtime) runtime = IoRuntime::make();
  return std::shared_ptr<TCPHostLink>(new TCPHostLink(std::move(hostName), port, std::move(bindHost),
                                                      std::move(advertisedHost), options, std::move(runtime)));
}

TCPHostLink::TCPHostLink(std::string hostName, std::uint16_t port, std::optional<std::string> bindHost,
                         std::optional<std::string> advertisedHost, TCPLinkOptions options,
                         std::shared_ptr<IoRuntime> runtime)
    : runtime_(std::move(runtime)),
      strand_(asio::make_strand(runtime_->context())),
      retryTimer_(strand_),
      sessions_(AsyncStream<std::shared_ptr<LinkSession>>::make()),
      status_(AsyncStream<HostLinkStatus>::make(8)),
      pairRequests_(AsyncStream<PairRequest>::make()),
      hostName_(std::move(hostName)),
      requestedPort_(port),
      bindHost_(std::move(bindHost)),
      advertisedHost_(std::move(advertisedHost)),
      options_(options) {
  status_->yield(currentStatus_);
}

TCPHostLink::~TCPHostLink() {
  std::shared_ptr<tcp::acceptor> listener;
  {
    std::lock_guard lock(mutex_);
    listener = std::move(listener_);
  }
  if (listener) asio::post(strand_, [listener] {
      error_code ignored;
      listener->close(ignored);
    });
}

template <class Change>
void TCPHostLink::updateStatus(Change change) {
  std::lock_guard publish(publishMutex_);
  HostLinkStatus next;
  {
    std::lock_guard lock(mutex_);
    next = currentStatus_;
    change(next);
    if (next == currentStatus_) return;
    currentStatus_ = next;
  }
  status_->yield(next);
}

std::optional<std::uint16_t> TCPHostLink::boundPort() const {
  std::lock_guard lock(mutex_);
  return port_;
}

Async<void> TCPHostLink::start() {
  const std::string bindText = bindHost_.value_or("127.0.0.1");
  if (bindHost_)
    spdlog::warn("dev link: listening on {} without identity or encryption; anyone who reaches it can connect",
                 bindText);
  Promise<void> promise;
  error_code notLiteral;
  const auto address = asio::ip::make_address(bindText, notLiteral);
  if (!notLiteral) {
    listen(tcp::endpoint(address, requestedPort_), promise);
    return promise.async();
  }
  // A host name is resolved off the caller's thread; a name that does not resolve
  // fails the start with the resolver's error unchanged.
  auto resolver = std::make_shared<tcp::resolver>(strand_);
  resolver->async_resolve(bindText, std::to_string(requestedPort_),
                          [weak = weak_from_this(), resolver, promise, bindText](
                              const error_code& ec, const tcp::resolver::results_type& results) mutable {
                            auto self = weak.lock();
                            if (!self) {
                              promise.reject(LinkError::closed("listener cancelled"));
                            } else if (ec) {
                              promise.reject(boost::system::system_error(ec, bindText));
                            } else if (results.empty()) {
                              promise.reject(boost::system::system_error(asio::error::host_not_found, bindText));
                            } else {
                              self->listen(*results.begin(), promise);
                            }
                          });
  return promise.async();
}

void TCPHostLink::listen(const tcp::endpoint& endpoint, Promise<void> promise) {
  auto listener = std::make_shared<tcp::acceptor>(strand_);
  error_code ec;
  listener->open(endpoint.protocol(), ec);
  if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener->bind(endpoint, ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    updateStatus([](HostLinkStatus& s) { s.serviceConnected = false; });
    promise.reject(LinkError::serviceUnreachable("listener: " + ec.message()));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      promise.reject(LinkError::closed("listener cancelled"));
      return;
    }
    listener_ = listener;
    port_ = listener->local_endpoint().port();
  }
  updateStatus([](HostLinkStatus& s) { s.serviceConnected = true; });
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->acceptNext();
  });
  promise.resolve();
}

void TCPHostLink::acceptNext() {
  std::shared_ptr<tcp::acceptor> listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (!listener) return;
  listener->async_accept(
      runtime_->context(), [weak = weak_from_this(), listener](const error_code& ec, tcp::socket socket) {
        auto self = weak.lock();
        if (!self) return;
        if (!ec) {
          self->accept(std::move(socket));
          return self->acceptNext();
        }
        if (ec == asio::error::operation_aborted) return;
        if (isTransient(ec)) {
          self->retryTimer_.expires_after(std::chrono::milliseconds(100));
          self->retryTimer_.async_wait([weak](const error_code& e) {
            if (auto s = weak.lock(); s && !e) s->acceptNext();
          });
          return;
        }
        spdlog::warn("dev link: listener failed: {}", ec.message());
        error_code ignored;
        listener->close(ignored);
        self->updateStatus([](HostLinkStatus& s) { s.serviceConnected = false; });
      });
}

void TCPHostLink::accept(tcp::socket socket) {
  std::shared_ptr<TCPLinkSession> session;
  try {
    session = TCPLinkSession::accepted(runtime_, std::move(socket), hostName_, options_,
                                       TCPLinkSession::HelloGuard{options_.connectTimeout, maxBytesBeforeHello});
  } catch (const boost::system::system_error&) {
    return;  // the connection went away before we could look at it
  }
  TCPLinkSession* key = session.get();
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    waitingSessions_[key] = session;
  }
  std::weak_ptr<TCPHostLink> weak = weak_from_this();
  session->start(
      [weak, session, key](std::variant<std::string, LinkError> result) {
        auto self = weak.lock();
        if (!self) return;
        bool admitted = false;
        {
          std::lock_guard lock(self->mutex_);
          self->waitingSessions_.erase(key);
          if (std::holds_alternative<std::string>(result) && !self->stopped_) {
            self->openSessions_[key] = session;
            admitted = true;
          }
        }
        if (!admitted) {
          if (std::holds_alternative<std::string>(result)) session->close();
          return;
        }
        self->updateStatus([](HostLinkStatus& s) { ++s.sessionCount; });
        self->sessions_->yield(session);
      },
      [weak, session, key] {
        auto self = weak.lock();
        if (!self) return;
        bool wasOpen;
        {
          std::lock_guard lock(self->mutex_);
          self->waitingSessions_.erase(key);
          wasOpen = self->openSessions_.erase(key) > 0;
        }
        if (wasOpen) self->updateStatus([](HostLinkStatus& s) { --s.sessionCount; });
      });
}

std::string TCPHostLink::advertisedText() const {
  if (advertisedHost_) return *advertisedHost_;
  if (!bindHost_) return "127.0.0.1";
  if (!listensEverywhere(*bindHost_)) return *bindHost_;
  if (auto primary = LocalAddress::primaryIPv4()) return *primary;
  return "127.0.0.1";
}

Async<std::string> TCPHostLink::beginPairing() {
  std::optional<std::uint16_t> port;
  {
    std::lock_guard lock(mutex_);
    if (listener_) port = port_;
  }
  if (!port) return Async<std::string>::failed(LinkError::closed("not listening"));
  const auto text = DevPairLink{advertisedText(), *port, hostName_}.string();
  updateStatus([](HostLinkStatus& s) { s.pairingOpen = true; });
  return Async<std::string>::ready(text);
}

void TCPHostLink::cancelPairing() {
  updateStatus([](HostLinkStatus& s) { s.pairingOpen = false; });
}

void TCPHostLink::stop() {
  std::shared_ptr<tcp::acceptor> listener;
  std::vector<std::shared_ptr<TCPLinkSession>> toClose;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    listener = std::move(listener_);
    port_.reset();
    for (auto& [key, s] : openSessions_) toClose.push_back(s);
    for (auto& [key, w] : waitingSessions_)
      if (auto s = w.lock()) toClose.push_back(s);
  }
  if (listener) asio::post(strand_, [listener] {
      error_code ignored;
      listener->close(ignored);
    });
  for (auto& s : toClose) s->close();
  updateStatus([](HostLinkStatus& s) {
    s.serviceConnected = false;
    s.pairingOpen = false;
    s.serviceError.reset();
  });
}

}  // namespace zuzoze
