#include "service/Server.h"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/Handles.h"
#include "service/Auth.h"
#include "service/Frames.h"

namespace vzsvc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

std::uint32_t key_of(const PeerId& id) {
  std::uint32_t k;
  std::memcpy(&k, id.data(), 4);
  return k;
}

bool is_room_id(std::string_view s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::uint64_t wall_seconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The first 8 digits name a room well enough in a log line.
std::string_view short_room(std::string_view room) { return room.substr(0, 8); }

template <class Next>
constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;

// One connection: optional TLS handshake, the HTTP upgrade request, then the web socket, whose
// frames it reads and writes itself. A plain socket is read into the server's shared buffer
// and written at once while nothing waits before it, so a relayed batch goes from the
// sender's read straight into the receiver's socket; only what a socket does not take is
// copied. Every handler runs on the service's one io_context thread.
//
// Fairness: one pass over the ready sockets reads at most kReadBudget bytes and handles at most
// kFrameBudget frames of each; a socket with more waits for the next pass, after the others.
template <class Next>
class Conn final : public Peer, public Watched, public Opening, public std::enable_shared_from_this<Conn<Next>> {
 public:
  static constexpr std::size_t kReadBudget = 64 * 1024;
  static constexpr int kFrameBudget = 64;

  Conn(Server& server, Next&& next, tcp::endpoint remote, std::vector<char>& scratch)
      : server_(server), stream_(std::move(next)), remote_(std::move(remote)), timer_(stream_.get_executor()),
        scratch_(scratch), reader_(server.options().max_message) {}
  ~Conn() override = default;

  // Readiness of a plain open socket, from the server's epoll set. An end (RDHUP, HUP) may come
  // with the last data in one event: from then on the socket is read to its end, never taken
  // as drained after a short read.
  void on_events(std::uint32_t events) override {
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ended_ = true;
    if (torn_ && !draining_) return;
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && !queued_) serve();
    if (!torn_ && awaiting_write_ && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
      awaiting_write_ = false;
      flush();
    }
  }

  void serve_more() override {
    queued_ = false;
    if (!torn_ || draining_) serve();
  }

  void cut() override {
    spdlog::debug("cut an unfinished handshake from {}", remote_.address().to_string());
    teardown();
  }

  void start() {
    // The whole handshake, TLS and HTTP, gets 10 seconds.
    timer_.expires_after(10s);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec && !self->open_) self->teardown();
    });
    if constexpr (kTls<Next>) {
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->finish();
        self->read_request();
      });
    } else {
      read_request();
    }
  }

  void send_text(std::string text) override {
    if (closing_ || gone_) return;
    if (pending() + text.size() > server_.options().max_queued_bytes) return evict();
    put(frames::Text, {}, text);
  }

  void send_binary(std::string_view prefix, std::string_view bytes) override {
    if (closing_ || gone_) return;
    if (pending() + prefix.size() + bytes.size() > server_.options().max_queued_bytes) return;  // QUIC repairs it
    put(frames::Binary, prefix, bytes);
  }

  void close(std::uint16_t code) override {
    if (closing_ || gone_) return;
    closing_ = true;
    pong_.reset();
    const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    put(frames::Close, {}, std::string_view(body, 2));
    // A peer that never answers the close handshake is cut off.
    timer_.expires_after(5s);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->teardown();
    });
  }

 private:
  tcp::socket& socket() {
    if constexpr (kTls<Next>) return stream_.next_layer();
    else return stream_;
  }
  int fd() { return fd_ ? fd_.get() : socket().native_handle(); }

  void evict() {
    spdlog::info("evicted {} in room {}: not reading", shown, short_room(room));
    close(4002);
  }

  void read_request() {
    parser_.emplace();
    parser_->header_limit(8192);
    parser_->body_limit(0);
    http::async_read(stream_, buf_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      self->on_request();
    });
  }

  void on_request() {
    auto req = parser_->release();
    parser_.reset();
    asio::ip::address addr = remote_.address();
    if (server_.options().trust_forwarded && addr.is_loopback()) {
      auto it = req.find("X-Real-IP");
      if (it != req.end()) {
        beast::error_code ec;
        auto fwd = asio::ip::make_address(std::string(it->value()), ec);
        if (!ec) addr = fwd;
      }
    }
    address = address_key(addr);
    shown = addr.to_string();

    auto key = req.find(http::field::sec_websocket_key);
    auto version = req.find(http::field::sec_websocket_version);
    if (!websocket::is_upgrade(req) || key == req.end() || !frames::good_key(key->value()))
      return refuse(Refusal{400, "not_websocket"});
    if (version == req.end() || version->value() != "13") return refuse(Refusal{426, "unsupported_version"});
    auto auth = req.find(http::field::authorization);
    std::string_view auth_value = auth == req.end() ? std::string_view{} : std::string_view(auth->value());
    Refusal r = server_.on_upgrade(this->shared_from_this(), req.target(), auth_value);
    if (r.status != 0) return refuse(r);

    // The switch goes out ahead of whatever the rooms queued meanwhile.
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + frames::accept_key(key->value()) + "\r\n\r\n";
    out_.insert(0, head);
    open_ = true;
    server_.opened(*this);
    last_rx_ = Clock::now();
    if (!closing_) watch_idle();
    flush();
    // Frames the client sent right behind its request are already in the HTTP buffer.
    std::string early = beast::buffers_to_string(buf_.data());
    buf_ = beast::flat_buffer();
    if (!early.empty()) {
      int frames = std::numeric_limits<int>::max();
      consume(early.data(), early.size(), frames);
    }
    if (!gone_) read();
  }

  void refuse(const Refusal& r) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
    res->set(http::field::content_type, "application/json");
    res->set(http::field::cache_control, "no-store");
    if (r.status == 426) res->set(http::field::sec_websocket_version, "13");
    res->keep_alive(false);
    res->body() = error_body(r.code);
    res->prepare_payload();
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code, std::size_t) {
      if constexpr (kTls<Next>) {
        self->timer_.expires_after(2s);
        self->timer_.async_wait([self](beast::error_code ec) {
          if (!ec) self->teardown();
        });
        self->stream_.async_shutdown([self](beast::error_code) { self->finish(); });
      } else {
        beast::error_code ignored;
        self->socket().shutdown(tcp::socket::shutdown_send, ignored);
        self->finish();
      }
    });
  }

  void read() {
    if constexpr (kTls<Next>) {
      if (tls_in_.empty()) tls_in_.resize(16384);
      tls_reading_ = true;
      stream_.async_read_some(asio::buffer(tls_in_), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
        self->tls_reading_ = false;
        if (self->draining_) {
          if (!ec) return self->read();  // dropped
          return self->close_fd();
        }
        if (ec) return self->finish();
        self->last_rx_ = Clock::now();
        int frames = kFrameBudget;
        self->consume(self->tls_in_.data(), n, frames);
        self->read_on(frames);
      });
    } else {
      // From here the socket is the server's epoll set's, not the reactor's: no descriptor
      // is re-armed per message. It holds itself until it is finished.
      beast::error_code ec;
      fd_.reset(socket().release(ec));
      if (ec || !server_.watch(fd_.get(), this)) {
        fd_.reset();
        torn_ = true;
        return finish();
      }
      self_ = this->shared_from_this();
      serve();
    }
  }

  // TLS: frames left over from a read past the budget are handled after the others' turn,
  // before the next read.
  void read_on(int frames_left) {
    if (torn_ || failed_) return;
    if (frames_left > 0) return read();
    asio::post(timer_.get_executor(), [self = this->shared_from_this()] {
      int frames = kFrameBudget;
      self->consume(nullptr, 0, frames);
      self->read_on(frames);
    });
  }

  // One pass's turn of a plain socket: what an earlier pass left unparsed, then reads, within
  // the budgets. A socket with more to do is queued for the next pass. A short read means the
  // socket is drained, unless its end was signalled: then it is read until the end shows.
  void serve() {
    int frames = kFrameBudget;
    if (draining_) in_.clear();
    if (!in_.empty() && !torn_) {
      consume(nullptr, 0, frames);
      if (torn_ || gone_) return;
      if (frames == 0) return queue();
    }
    for (std::size_t got = 0; got < kReadBudget;) {
      if (!fd_) return;
      const std::size_t want = std::min(scratch_.size(), kReadBudget - got);
      const ssize_t n = ::recv(fd_.get(), scratch_.data(), want, MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        if (draining_) continue;
        last_rx_ = Clock::now();
        consume(scratch_.data(), static_cast<std::size_t>(n), frames);
        if (torn_ || gone_) return;
        if (frames == 0) return queue();
        if (static_cast<std::size_t>(n) < want && !ended_) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (draining_) return close_fd();
      return teardown();  // end of stream or a failed socket
    }
    queue();
  }

  void queue() {
    if (queued_) return;
    queued_ = true;
    server_.more(this->shared_from_this());
  }

  // Takes `n` more bytes at `data` (which it may change: payloads are unmasked in place) and
  // handles complete frames while `frames` lasts; the rest waits in in_.
  void consume(char* data, std::size_t n, int& frames) {
    if (failed_ || torn_) return;
    if (in_.empty()) {
      std::size_t used = parse(data, n, frames);
      if (!gone_ && !failed_ && used < n) in_.assign(data + used, n - used);
      return;
    }
    in_.append(data, n);
    std::size_t used = parse(in_.data(), in_.size(), frames);
    if (failed_ || gone_) return in_.clear();
    in_.erase(0, used);
    if (in_.empty() && in_.capacity() > 16384) std::string().swap(in_);
  }

  std::size_t parse(char* p, std::size_t n, int& frames) {
    std::size_t at = 0;
    while (!torn_ && !failed_ && frames > 0 && at < n) {
      frames::Event ev;
      const std::size_t used = reader_.next(p + at, n - at, ev);
      if (used == 0) break;
      at += used;
      --frames;
      on_event(ev);
    }
    return at;
  }

  void on_event(const frames::Event& ev) {
    switch (ev.kind) {
      case frames::Event::Ping: return on_ping(ev.data);
      case frames::Event::Close: {
        if (closing_) return teardown(true);  // the answer to ours
        // Answered with the peer's own code, then the connection ends.
        closing_ = true;
        pong_.reset();
        const char body[2] = {static_cast<char>(ev.code >> 8), static_cast<char>(ev.code & 0xFF)};
        put(frames::Close, {}, std::string_view(body, ev.code ? 2 : 0));
        return end_after_flush();
      }
      case frames::Event::Message: return deliver(ev.opcode, ev.data);
      case frames::Event::Fail: return fail(ev.code);
      default: return;
    }
  }

  // A pong is owed for the latest ping only: while earlier output waits, the latest ping's
  // payload waits with it, replacing any before it, so a client that pings and never reads
  // costs at most one pong.
  void on_ping(std::string_view payload) {
    if (closing_) return;
    if (pending() == 0 && !pong_) return put(frames::Pong, {}, payload);
    if (pending() + frames::kMaxHead + payload.size() > server_.options().max_queued_bytes) return evict();
    pong_.emplace(payload);
  }

  void deliver(std::uint8_t kind, std::string_view data) {
    if (closing_) return;
    if (kind == frames::Binary) return server_.on_binary(*this, data);
    if (data.size() > server_.options().max_text) return close(frames::kTooBig);
    server_.on_text(this->shared_from_this(), data);
  }

  // A broken protocol: say why, and end without waiting for an answer.
  void fail(std::uint16_t code) {
    failed_ = true;
    in_.clear();
    if (!closing_) {
      closing_ = true;
      pong_.reset();
      const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
      put(frames::Close, {}, std::string_view(body, 2));
    }
    end_after_flush();
  }

  void end_after_flush() {
    end_after_flush_ = true;
    timer_.expires_after(5s);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->teardown();
    });
    if (pending() == 0) teardown(true);
  }

  void watch_idle() {
    auto idle = std::chrono::seconds(server_.options().idle_timeout_s);
    auto tick = std::clamp<Clock::duration>(idle / 4, 100ms, 5s);
    timer_.expires_after(tick);
    timer_.async_wait([self = this->shared_from_this(), idle](beast::error_code ec) {
      if (ec || self->closing_ || self->gone_) return;
      if (Clock::now() - self->last_rx_ > idle) {
        spdlog::info("evicted {} in room {}: silent", self->shown, short_room(self->room));
        return self->close(4002);
      }
      self->watch_idle();
    });
  }

  std::size_t pending() const { return out_.size() - out_at_ + sending_.size(); }

  // One frame out. On a plain socket with nothing waiting, it goes with one gathered write
  // from where it lies; only what the socket does not take is copied.
  void put(std::uint8_t opcode, std::string_view prefix, std::string_view payload) {
    if (torn_) return;
    char head[frames::kMaxHead];
    const std::size_t hn = frames::write_head(head, opcode, prefix.size() + payload.size());
    std::size_t skip = 0;
    if constexpr (!kTls<Next>) {
      if (open_ && !awaiting_write_ && pending() == 0) {
        iovec v[3] = {{head, hn},
                      {const_cast<char*>(prefix.data()), prefix.size()},
                      {const_cast<char*>(payload.data()), payload.size()}};
        msghdr m{};
        m.msg_iov = v;
        m.msg_iovlen = 3;
        ssize_t k;
        do k = ::sendmsg(fd(), &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (k < 0 && errno == EINTR);
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return teardown();
        skip = k < 0 ? 0 : static_cast<std::size_t>(k);
        if (skip == hn + prefix.size() + payload.size()) return;
      }
    }
    append_from(std::string_view(head, hn), skip);
    append_from(prefix, skip);
    append_from(payload, skip);
    flush();
  }

  // Appends `part` to out_ without its first `skip` bytes (counted down across parts).
  void append_from(std::string_view part, std::size_t& skip) {
    const std::size_t s = std::min(skip, part.size());
    out_.append(part.substr(s));
    skip -= s;
  }

  void flush() {
    if (!open_ || torn_) return;
    if constexpr (kTls<Next>) {
      if (!sending_.empty()) return;
      if (out_.empty()) return after_flush();
      sending_.swap(out_);
      asio::async_write(stream_, asio::buffer(sending_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
        self->sending_.clear();
        if (ec) return self->teardown();
        self->flush();
      });
    } else {
      if (awaiting_write_) return;
      while (out_at_ < out_.size()) {
        const ssize_t k = ::send(fd(), out_.data() + out_at_, out_.size() - out_at_,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
          out_at_ += static_cast<std::size_t>(k);
          continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          awaiting_write_ = true;  // until the epoll set says it is writable
          return;
        }
        return teardown();
      }
      out_.clear();
      out_at_ = 0;
      if (out_.capacity() > 65536) std::string().swap(out_);
      after_flush();
    }
  }

  void after_flush() {
    if (pong_) {
      const std::string payload = std::move(*pong_);
      pong_.reset();
      return put(frames::Pong, {}, payload);
    }
    if (end_after_flush_) teardown(true);
  }

  // Closes the socket; finish() follows from the io_context, never from inside a caller that
  // may be walking the rooms. With `drain`, after a close frame went out: the socket is only
  // half-closed, and what the client still sends is read and dropped for a moment, so that
  // it is not reset before it has read the close.
  void teardown(bool drain = false) {
    if (torn_) return;
    torn_ = true;
    if (fd_) {
      ::shutdown(fd_.get(), SHUT_WR);
      if (drain) start_drain();
      else close_fd();
    } else {
      beast::error_code ignored;
      socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (drain && open_) start_drain();
      else socket().close(ignored);
    }
    asio::post(timer_.get_executor(), [self = this->shared_from_this()] { self->finish(); });
  }

  void start_drain() {
    draining_ = true;
    drain_timer_.emplace(timer_.get_executor(), 2s);
    drain_timer_->async_wait([self = this->shared_from_this()](beast::error_code) { self->close_fd(); });
    if constexpr (kTls<Next>) {
      if (!tls_reading_) read();
    } else {
      queue();  // read on its next turn: an edge already reported will not come again
    }
  }

  void close_fd() {
    if constexpr (kTls<Next>) {
      beast::error_code ignored;
      socket().close(ignored);
    } else {
      fd_.reset();  // which also takes it out of the epoll set
    }
    draining_ = false;
    if (drain_timer_) drain_timer_->cancel();
  }

  void finish() {
    if (gone_) return;
    gone_ = true;
    timer_.cancel();
    teardown();
    server_.opened(*this);
    server_.on_gone(this->shared_from_this());
    self_.reset();
  }

  Server& server_;
  Next stream_;
  tcp::endpoint remote_;
  asio::steady_timer timer_;
  std::optional<asio::steady_timer> drain_timer_;  // while draining after a close
  std::vector<char>& scratch_;  // the server's, for plain reads
  beast::flat_buffer buf_;      // the upgrade request
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::vector<char> tls_in_;
  frames::Reader reader_;
  std::string in_;                  // bytes read but not yet handled: an incomplete frame, or past the budget
  std::optional<std::string> pong_;  // owed for the latest ping while earlier output waits
  std::string out_, sending_;       // framed bytes not yet written; on TLS, those being written
  std::size_t out_at_ = 0;          // written part of out_ (plain)
  base::UniqueFd fd_;               // plain, once open: in the server's epoll set
  bool tls_reading_ = false;        // TLS: a read is under way
  std::shared_ptr<Conn> self_;      // meanwhile
  bool awaiting_write_ = false, closing_ = false, open_ = false, gone_ = false, torn_ = false, failed_ = false,
       end_after_flush_ = false, ended_ = false, queued_ = false, draining_ = false;
  Clock::time_point last_rx_ = Clock::now();
};

}  // namespace

Server::Server(asio::io_context& io, Options options, std::shared_ptr<asio::ssl::context> tls)
    : io_(io),
      options_(std::move(options)),
      tls_(std::move(tls)),
      acceptor_(io),
      attempts_(options_.attempts_per_second, options_.attempt_burst),
      sockets_(io) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  sockets_.assign(ep);
  wait_sockets();
}

Server::~Server() = default;

bool Server::watch(int fd, Watched* w) {
  epoll_event e{};
  e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  e.data.ptr = w;
  return ::epoll_ctl(sockets_.native_handle(), EPOLL_CTL_ADD, fd, &e) == 0;
}

// The epoll set is one descriptor of the io_context: when it is ready, every ready socket is
// served in turn, then the io_context's other work gets its go. A socket closed while the
// others are served is kept alive until its finish() runs, after this pass.
void Server::wait_sockets() {
  sockets_.async_wait(asio::posix::descriptor_base::wait_read, [this](beast::error_code ec) {
    if (!ec) pass();
  });
}

// One pass: the sockets that became ready, each within its budget, then those that had more
// from the last pass. While some still have more, the next pass is queued behind the
// io_context's other work instead of waiting for the epoll set, which would not wake for them.
void Server::pass() {
  auto later = std::move(more_);
  more_.clear();
  epoll_event events[256];
  int n;
  do {
    n = ::epoll_wait(sockets_.native_handle(), events, 256, 0);
    for (int i = 0; i < n; ++i) static_cast<Watched*>(events[i].data.ptr)->on_events(events[i].events);
  } while (n == 256);
  for (auto& w : later) w->serve_more();
  if (more_.empty())
    wait_sockets();
  else
    asio::post(io_, [this] { pass(); });
}

void Server::opening(const std::shared_ptr<Opening>& o, const tcp::endpoint& remote) {
  // Behind a proxy on loopback, the address is known only from the request.
  std::string key = options_.trust_forwarded && remote.address().is_loopback() ? "" : address_key(remote.address());
  if (!key.empty() && openings_by_address_.get(key) >= options_.handshakes_per_address) cut_oldest(key);
  if (openings_.size() >= options_.max_handshakes) cut_oldest("");
  openings_.push_back({key, o});
  o->opening_at = std::prev(openings_.end());
  if (!key.empty()) openings_by_address_.add(key);
}

void Server::opened(Opening& o) {
  if (!o.opening_at) return;
  auto it = *o.opening_at;
  o.opening_at.reset();
  if (!it->key.empty()) openings_by_address_.remove(it->key);
  openings_.erase(it);
}

// Cuts the oldest handshake of `key`, or of all for "".
void Server::cut_oldest(const std::string& key) {
  auto it = std::find_if(openings_.begin(), openings_.end(),
                         [&](const OpeningEntry& e) { return key.empty() || e.key == key; });
  if (it == openings_.end()) return;
  auto conn = it->conn.lock();
  if (!conn) {
    if (!it->key.empty()) openings_by_address_.remove(it->key);
    openings_.erase(it);
    return;
  }
  opened(*conn);
  conn->cut();
}

tcp::endpoint Server::listen() {
  tcp::endpoint ep(asio::ip::make_address(options_.listen_host), options_.listen_port);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  if (ep.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false));
  acceptor_.bind(ep);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  accept_next();
  return acceptor_.local_endpoint();
}

void Server::accept_next() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping_) return;
    if (ec) {
      // Out of descriptors and the like: breathe, then go on accepting.
      auto t = std::make_shared<asio::steady_timer>(io_, 100ms);
      t->async_wait([this, t](beast::error_code) {
        if (!stopping_) accept_next();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto remote = socket.remote_endpoint(ignored);
    std::shared_ptr<Peer> peer;
    if (tls_) {
      auto c = std::make_shared<Conn<asio::ssl::stream<tcp::socket>>>(
          *this, asio::ssl::stream<tcp::socket>(std::move(socket), *tls_), remote, scratch_);
      peer = c;
      live_[c.get()] = c;
      opening(c, remote);
      c->start();
    } else {
      auto c = std::make_shared<Conn<tcp::socket>>(*this, std::move(socket), remote, scratch_);
      peer = c;
      live_[c.get()] = c;
      opening(c, remote);
      c->start();
    }
    accept_next();
  });
}

void Server::stop() {
  if (stopping_) return;
  stopping_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  std::vector<std::shared_ptr<Peer>> peers;
  for (auto& [p, weak] : live_)
    if (auto s = weak.lock()) peers.push_back(std::move(s));
  for (auto& p : peers) p->close(static_cast<std::uint16_t>(websocket::close_code::going_away));
}

Refusal Server::on_upgrade(const std::shared_ptr<Peer>& peer, std::string_view target, std::string_view auth) {
  target = target.substr(0, target.find_first_of("?#"));
  const std::string base = options_.prefix + "/v1/rooms/";
  if (target.substr(0, base.size()) != base) return {404, "not_found"};
  target.remove_prefix(base.size());
  auto slash = target.find('/');
  if (slash == std::string_view::npos) return {404, "not_found"};
  std::string_view room = target.substr(0, slash), role = target.substr(slash + 1);
  if (!is_room_id(room) || (role != "host" && role != "join")) return {404, "not_found"};

  if (!attempts_.allow(peer->address, Clock::now())) {
    spdlog::info("refused {} from {} in room {}: rate_limited", role, peer->shown, short_room(room));
    return {429, "rate_limited"};
  }
  if (stopping_) return {503, "shutting_down"};
  return role == "host" ? upgrade_host(peer, std::string(room), auth) : upgrade_join(peer, std::string(room));
}

Refusal Server::upgrade_host(const std::shared_ptr<Peer>& peer, const std::string& room, std::string_view auth) {
  AuthResult a = check_host_auth(auth, room, wall_seconds(), options_.clock_window_s);
  if (a != AuthResult::Ok) {
    spdlog::info("refused host from {} in room {}: {}", peer->shown, short_room(room), auth_result_text(a));
    return {403, "forbidden"};
  }
  auto it = rooms_.find(room);
  bool replacing = it != rooms_.end() && it->second.host && it->second.host->address == peer->address;
  if (!replacing && hosts_by_address_.get(peer->address) >= options_.rooms_per_address) {
    spdlog::info("refused host from {} in room {}: too_many_rooms", peer->shown, short_room(room));
    return {429, "too_many_rooms"};
  }
  if (it == rooms_.end() && rooms_.size() >= options_.max_rooms) {
    spdlog::warn("refused host from {} in room {}: service_full", peer->shown, short_room(room));
    return {503, "service_full"};
  }
  if (it != rooms_.end()) {
    // Another host with this identity took the room: the old host learns it with 4001, and
    // the joiners, who spoke to that host, come back through a fresh join.
    spdlog::info("host of room {} replaced by {}", short_room(room), peer->shown);
    it->second.host->close(4001);
    drop_room(room, 4000);
  }
  peer->is_host = true;
  peer->room = room;
  peer->registered = true;
  hosts_by_address_.add(peer->address);
  Room& r = rooms_[room];
  r.host = peer;
  peer->in = &r;
  spdlog::info("host online in room {} from {}", short_room(room), peer->shown);
  return {};
}

Refusal Server::upgrade_join(const std::shared_ptr<Peer>& peer, const std::string& room) {
  auto it = rooms_.find(room);
  if (it == rooms_.end() || !it->second.host) {
    spdlog::info("refused join from {} in room {}: host_offline", peer->shown, short_room(room));
    return {404, "host_offline"};
  }
  Room& r = it->second;
  if (r.joiners.size() >= options_.room_size) {
    spdlog::info("refused join from {} in room {}: room_full", peer->shown, short_room(room));
    return {429, "room_full"};
  }
  if (joins_by_address_.get(peer->address) >= options_.joins_per_address) {
    spdlog::info("refused join from {} in room {}: too_many_joins", peer->shown, short_room(room));
    return {429, "too_many_joins"};
  }
  PeerId id;
  do {
    randombytes_buf(id.data(), id.size());
  } while (r.joiners.count(key_of(id)));
  peer->id = id;
  peer->room = room;
  peer->registered = true;
  joins_by_address_.add(peer->address);
  r.joiners[key_of(id)] = peer;
  peer->in = &r;
  spdlog::info("join {} in room {} from {}", peer_text(id), short_room(room), peer->shown);
  peer->send_text(joined_text(id));
  r.host->send_text(join_text(id));
  return {};
}

void Server::drop_room(const std::string& room, std::uint16_t joiner_code) {
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return;
  auto joiners = std::move(it->second.joiners);
  if (it->second.host) it->second.host->in = nullptr;
  rooms_.erase(it);
  for (auto& [k, j] : joiners) {
    j->in = nullptr;
    j->close(joiner_code);
  }
}

Peer* Server::joiner_of(const std::string& room, const PeerId& id) {
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return nullptr;
  auto j = it->second.joiners.find(key_of(id));
  return j == it->second.joiners.end() ? nullptr : j->second.get();
}

void Server::on_text(const std::shared_ptr<Peer>& peer, std::string_view text) {
  if (!peer->registered) return;
  if (text == "ping") return peer->send_text("pong");
  if (text == "pong") return;
  if (peer->is_host)
    host_text(*peer, text);
  else
    joiner_text(*peer, text);
}

void Server::host_text(Peer& host, std::string_view text) {
  auto it = rooms_.find(host.room);
  if (it == rooms_.end() || it->second.host.get() != &host) return;
  auto cmd = read_host_text(text);
  if (!cmd) {
    spdlog::debug("ignored an unreadable text from the host of room {}", short_room(host.room));
    return;
  }
  Peer* j = joiner_of(host.room, cmd->peer);
  if (!j) return;
  switch (cmd->kind) {
    case HostCommand::Kind::Msg:
      j->send_text(msg_for_joiner(cmd->data));
      break;
    case HostCommand::Kind::Admit:
      j->admitted = true;
      break;
    case HostCommand::Kind::Kick:
      spdlog::info("kicked {} from room {}", peer_text(j->id), short_room(host.room));
      j->close(4003);
      break;
  }
}

void Server::joiner_text(Peer& joiner, std::string_view text) {
  auto it = rooms_.find(joiner.room);
  if (it == rooms_.end() || !joiner_of(joiner.room, joiner.id)) return;
  if (!joiner.admitted && ++joiner.unadmitted_texts > options_.max_unadmitted_texts) {
    spdlog::info("evicted {} from room {}: too many texts before admission", peer_text(joiner.id),
                 short_room(joiner.room));
    return joiner.close(4002);
  }
  auto data = read_joiner_text(text);
  if (!data) return;
  it->second.host->send_text(msg_for_host(joiner.id, *data));
}

void Server::on_binary(Peer& peer, std::string_view bytes) {
  Room* r = peer.in;
  if (!r) return;
  if (peer.is_host) {
    if (bytes.size() < 4) return;
    PeerId to;
    std::memcpy(to.data(), bytes.data(), 4);
    auto j = r->joiners.find(key_of(to));
    if (j != r->joiners.end()) j->second->send_binary({}, bytes.substr(4));
    return;
  }
  // Only a joiner the host admitted may relay: the rest would only load the host.
  if (peer.admitted) r->host->send_binary(std::string_view(reinterpret_cast<const char*>(peer.id.data()), 4), bytes);
}

void Server::on_gone(const std::shared_ptr<Peer>& peer) {
  live_.erase(peer.get());
  if (!peer->registered) return;
  peer->registered = false;
  peer->in = nullptr;
  if (peer->is_host) {
    hosts_by_address_.remove(peer->address);
    auto it = rooms_.find(peer->room);
    if (it != rooms_.end() && it->second.host == peer) {
      spdlog::info("host offline in room {}", short_room(peer->room));
      drop_room(peer->room, 4000);
    }
    return;
  }
  joins_by_address_.remove(peer->address);
  auto it = rooms_.find(peer->room);
  if (it == rooms_.end()) return;
  auto j = it->second.joiners.find(key_of(peer->id));
  if (j == it->second.joiners.end() || j->second != peer) return;
  it->second.joiners.erase(j);
  spdlog::info("leave {} in room {}", peer_text(peer->id), short_room(peer->room));
  it->second.host->send_text(leave_text(peer->id));
}

}  // namespace vzsvc
