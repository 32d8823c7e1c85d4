#include "service/Server.h"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>

#include "service/Auth.h"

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
constexpr bool kTls = !std::is_same_v<Next, beast::tcp_stream>;

// One connection: optional TLS handshake, the HTTP upgrade request, then the web socket.
// Every handler runs on the service's one io_context thread.
template <class Next>
class Conn final : public Peer, public std::enable_shared_from_this<Conn<Next>> {
 public:
  Conn(Server& server, Next&& next, tcp::endpoint remote)
      : server_(server), ws_(std::move(next)), remote_(std::move(remote)), timer_(ws_.get_executor()) {}

  void start() {
    beast::get_lowest_layer(ws_).expires_after(10s);
    if constexpr (kTls<Next>) {
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                       [self = this->shared_from_this()](beast::error_code ec) {
                                         if (ec) return self->finish();
                                         self->read_request();
                                       });
    } else {
      read_request();
    }
  }

  void send_text(std::string text) override {
    if (closing_ || gone_) return;
    if (queued_ + text.size() > server_.options().max_queued_bytes) {
      spdlog::info("evicted {} in room {}: not reading", shown, short_room(room));
      return close(4002);
    }
    push(Out::Text, std::move(text));
  }

  void send_binary(std::string bytes) override {
    if (closing_ || gone_) return;
    if (queued_ + bytes.size() > server_.options().max_queued_bytes) return;  // QUIC repairs it
    push(Out::Binary, std::move(bytes));
  }

  void close(std::uint16_t code) override {
    if (closing_ || gone_) return;
    closing_ = true;
    out_.push_back(Out{Out::Close, {}, code});
    pump();
    // A peer that never answers the close handshake is cut off.
    timer_.expires_after(5s);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->teardown();
    });
  }

 private:
  struct Out {
    enum Kind { Text, Binary, Close } kind;
    std::string data;
    std::uint16_t code = 0;
  };

  void read_request() {
    parser_.emplace();
    parser_->header_limit(8192);
    parser_->body_limit(0);
    http::async_read(ws_.next_layer(), buf_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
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

    if (!websocket::is_upgrade(req)) return refuse(Refusal{400, "not_websocket"});
    auto auth = req.find(http::field::authorization);
    std::string_view auth_value = auth == req.end() ? std::string_view{} : std::string_view(auth->value());
    Refusal r = server_.on_upgrade(this->shared_from_this(), req.target(), auth_value);
    if (r.status != 0) return refuse(r);

    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = 10s;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(server_.options().max_message);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { last_rx_ = Clock::now(); });
    ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish();
      self->open_ = true;
      self->last_rx_ = Clock::now();
      self->read();
      self->watch_idle();
      self->pump();
    });
  }

  void refuse(const Refusal& r) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
    res->set(http::field::content_type, "application/json");
    res->set(http::field::cache_control, "no-store");
    res->keep_alive(false);
    res->body() = error_body(r.code);
    res->prepare_payload();
    http::async_write(ws_.next_layer(), *res, [self = this->shared_from_this(), res](beast::error_code, std::size_t) {
      if constexpr (kTls<Next>) {
        beast::get_lowest_layer(self->ws_).expires_after(2s);
        self->ws_.next_layer().async_shutdown([self](beast::error_code) { self->finish(); });
      } else {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_send, ignored);
        self->finish();
      }
    });
  }

  void read() {
    ws_.async_read(buf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->finish();
      self->last_rx_ = Clock::now();
      std::string_view data(static_cast<const char*>(self->buf_.data().data()), n);
      if (self->ws_.got_text()) {
        if (n > self->server_.options().max_text) {
          self->close(static_cast<std::uint16_t>(websocket::close_code::too_big));
        } else {
          self->server_.on_text(self->shared_from_this(), data);
        }
      } else {
        self->server_.on_binary(self->shared_from_this(), data);
      }
      self->buf_.consume(n);
      if (!self->gone_) self->read();
    });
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

  void push(typename Out::Kind kind, std::string data) {
    queued_ += data.size();
    out_.push_back(Out{kind, std::move(data), 0});
    pump();
  }

  void pump() {
    if (writing_ || out_.empty() || !open_ || gone_) return;
    writing_ = true;
    Out& o = out_.front();
    auto done = [self = this->shared_from_this()](beast::error_code ec, std::size_t = 0) {
      self->writing_ = false;
      self->queued_ -= self->out_.front().data.size();
      self->out_.pop_front();
      if (ec) return self->teardown();
      self->pump();
    };
    if (o.kind == Out::Close) {
      ws_.async_close(websocket::close_reason(o.code), done);
    } else {
      ws_.text(o.kind == Out::Text);
      ws_.async_write(asio::buffer(o.data), done);
    }
  }

  void teardown() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void finish() {
    if (gone_) return;
    gone_ = true;
    timer_.cancel();
    teardown();
    server_.on_gone(this->shared_from_this());
  }

  Server& server_;
  websocket::stream<Next> ws_;
  tcp::endpoint remote_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::deque<Out> out_;
  std::size_t queued_ = 0;
  bool writing_ = false, closing_ = false, open_ = false, gone_ = false;
  Clock::time_point last_rx_ = Clock::now();
};

}  // namespace

Server::Server(asio::io_context& io, Options options, std::shared_ptr<asio::ssl::context> tls)
    : io_(io),
      options_(std::move(options)),
      tls_(std::move(tls)),
      acceptor_(io),
      attempts_(options_.attempts_per_second, options_.attempt_burst) {}

Server::~Server() = default;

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
      auto c = std::make_shared<Conn<asio::ssl::stream<beast::tcp_stream>>>(
          *this, asio::ssl::stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls_), remote);
      peer = c;
      live_[c.get()] = c;
      c->start();
    } else {
      auto c = std::make_shared<Conn<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)), remote);
      peer = c;
      live_[c.get()] = c;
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
  rooms_[room].host = peer;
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
  spdlog::info("join {} in room {} from {}", peer_text(id), short_room(room), peer->shown);
  peer->send_text(joined_text(id));
  r.host->send_text(join_text(id));
  return {};
}

void Server::drop_room(const std::string& room, std::uint16_t joiner_code) {
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return;
  auto joiners = std::move(it->second.joiners);
  rooms_.erase(it);
  for (auto& [k, j] : joiners) j->close(joiner_code);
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

void Server::on_binary(const std::shared_ptr<Peer>& peer, std::string_view bytes) {
  if (!peer->registered) return;
  auto it = rooms_.find(peer->room);
  if (it == rooms_.end()) return;
  if (peer->is_host) {
    if (it->second.host != peer || bytes.size() < 4) return;
    PeerId to;
    std::memcpy(to.data(), bytes.data(), 4);
    if (Peer* j = joiner_of(peer->room, to)) j->send_binary(std::string(bytes.substr(4)));
    return;
  }
  // Only a joiner the host admitted may relay: the rest would only load the host.
  if (!peer->admitted || !joiner_of(peer->room, peer->id)) return;
  std::string framed;
  framed.reserve(4 + bytes.size());
  framed.append(reinterpret_cast<const char*>(peer->id.data()), 4);
  framed.append(bytes);
  it->second.host->send_binary(std::move(framed));
}

void Server::on_gone(const std::shared_ptr<Peer>& peer) {
  live_.erase(peer.get());
  if (!peer->registered) return;
  peer->registered = false;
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
