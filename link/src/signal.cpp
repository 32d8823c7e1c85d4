#include "link/src/signal.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/websocket/Transport.h"
#include "link/src/dns.h"
#include "link/src/signal_trust.h"
#include "link/src/wire.h"

namespace derurid::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

bool is_dns_name(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  std::size_t label = 0;
  for (char c : h) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    if (++label > 63) return false;
  }
  return true;
}

using Transport = base::websocket::Transport;
using Tls = base::websocket::Tls;
using Ws = base::websocket::Stream;

void tune(Ws& ws) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.read_message_max(1u << 20);
  ws.auto_fragment(false);
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::string refusal_code(std::string_view body) {
  auto v = wire::parse_json(body);
  if (!v || !v->is_object()) return {};
  auto it = v->find("error");
  if (it == v->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Error to_error(const ConnectError& e) {
  if (auto* r = std::get_if<Refused>(&e)) {
    if (r->status == 404 && (r->code == "host_offline" || r->code.empty())) return Error::host_offline();
    if (r->status == 429 && r->code == "room_full") return Error::rejected("room_full");
    if (r->status == 429) return Error::service_unreachable("the service is limiting requests (" + r->code + ")");
    return Error::service_unreachable("the service answered " + std::to_string(r->status) + " " + r->code);
  }
  if (auto* u = std::get_if<Unreachable>(&e)) return Error::service_unreachable(u->message);
  return Error::service_unreachable("timed out");
}

std::string debug(const ConnectError& e) {
  if (auto* r = std::get_if<Refused>(&e))
    return "Refused { status: " + std::to_string(r->status) + ", code: \"" + r->code + "\" }";
  if (auto* u = std::get_if<Unreachable>(&e)) return "Unreachable(\"" + u->message + "\")";
  return "TimedOut";
}

std::string debug(const std::optional<std::uint16_t>& close_code) {
  return close_code ? "Some(" + std::to_string(*close_code) + ")" : "None";
}

// ---------------------------------------------------------------------------------------
// The socket.

struct SocketImpl {
  std::shared_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
  std::unique_ptr<Ws> ws;
  beast::flat_buffer buf;
};

Socket::Socket(std::unique_ptr<SocketImpl> impl) : impl_(std::move(impl)) {}
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&&) noexcept = default;
Socket::~Socket() {
  if (impl_) abort();
}

rt::Executor Socket::executor() const { return impl_->ws->get_executor(); }

void Socket::abort() {
  beast::error_code ignored;
  impl_->ws->next_layer().lowest().socket().close(ignored);
}

rt::Task<Message> Socket::read() {
  auto& impl = *impl_;
  Message m;
  auto [ec, n] = co_await impl.ws->async_read(impl.buf, asio::as_tuple(use_awaitable));
  if (ec == websocket::error::closed) {
    m.kind = Message::Kind::Close;
    auto code = impl.ws->reason().code;
    if (code != websocket::close_code::none) m.close_code = static_cast<std::uint16_t>(code);
    co_return m;
  }
  if (ec) {
    m.kind = Message::Kind::Failed;
    m.data = ec.message();
    co_return m;
  }
  m.kind = impl.ws->got_text() ? Message::Kind::Text : Message::Kind::Binary;
  m.data = beast::buffers_to_string(impl.buf.data());
  impl.buf.consume(n);
  co_return m;
}

rt::Task<bool> Socket::write(const void* data, std::size_t size, bool text) {
  auto& ws = *impl_->ws;
  ws.text(text);
  auto [ec, n] = co_await ws.async_write(asio::buffer(data, size), asio::as_tuple(use_awaitable));
  // A read that fails while the write is under way fails the write after its last byte went
  // out: that message was sent all the same, and the next operation sees the failure.
  co_return !ec || (size > 0 && n == size);
}

rt::Task<bool> Socket::write_text(std::string_view text) { return write(text.data(), text.size(), true); }
rt::Task<bool> Socket::write_binary(ByteView bytes) { return write(bytes.data(), bytes.size(), false); }

rt::Task<> Socket::close() {
  co_await impl_->ws->async_close(websocket::close_reason{}, asio::as_tuple(use_awaitable));
}

namespace {

// The web-socket handshake on an open stream: the socket, or how the service answered.
rt::Task<std::optional<ConnectError>> upgrade(Ws& ws, const boost::urls::url& url, const std::string& host_header,
                                              const std::optional<std::string>& auth) {
  std::string target(url.encoded_path());
  if (target.empty()) target = "/";
  bool bad = false;
  if (auth)
    for (unsigned char c : *auth) bad |= c != '\t' && (c < 32 || c == 127);
  if (bad) {
    std::optional<ConnectError> e = Unreachable{"bad authorization"};
    co_return e;
  }
  ws.set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
    if (auth) req.set(http::field::authorization, *auth);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, host_header, target, asio::as_tuple(use_awaitable));
  if (!ec) co_return std::nullopt;
  if (ec == websocket::error::upgrade_declined)
    co_return Refused{static_cast<std::uint16_t>(res.result_int()), refusal_code(res.body())};
  co_return Unreachable{ec.message()};
}

std::mutex test_roots_mutex;
std::optional<std::string> test_roots;

// The handshake's error, with the reason when the certificate was not accepted
// ("certificate has expired", "hostname mismatch", "unable to get local issuer certificate").
std::string tls_failure(const beast::error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verdict);
  return text;
}

}  // namespace

void trust_only_for_tests(std::optional<std::string> pem_roots) {
  std::lock_guard lock(test_roots_mutex);
  test_roots = std::move(pem_roots);
}

std::shared_ptr<asio::ssl::context> tls_config(const std::string& host) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  std::optional<std::string> roots;
  {
    std::lock_guard lock(test_roots_mutex);
    roots = test_roots;
  }
  beast::error_code ignored;
  if (roots)
    ctx->add_certificate_authority(asio::buffer(*roots), ignored);
  else
    ctx->set_default_verify_paths(ignored);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  // The library's own name check, so that a mismatch is a verification error with its reason.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx->native_handle());
  beast::error_code not_ip;
  asio::ip::make_address(host, not_ip);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (not_ip)
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  else
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  static const unsigned char kAlpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn, sizeof kAlpn - 1);
  return ctx;
}

rt::Task<std::variant<Socket, ConnectError>> connect_inner(boost::urls::url url, std::optional<std::string> auth) {
  std::string host(url.encoded_host());
  if (!host.empty() && host.front() == '[') host.erase(0, 1);
  if (!host.empty() && host.back() == ']') host.pop_back();
  if (host.empty()) co_return Unreachable{"no host"};
  bool secure = url.scheme() == "wss";
  std::uint16_t port = url.has_port() ? url.port_number() : (secure ? 443 : url.scheme() == "ws" ? 80 : 0);
  if (port == 0) co_return Unreachable{"no port"};

  // The socket's own strand: the pump runs its reader and writer there.
  auto strand = rt::make_strand();
  // A resolver that the 10-second limit and a stop can interrupt.
  auto resolved = co_await dns::lookup(host);
  std::string where = host + ":" + std::to_string(port) + ": ";
  if (auto* failed = std::get_if<std::string>(&resolved)) co_return Unreachable{where + *failed};
  std::vector<tcp::endpoint> results;
  for (const auto& a : std::get<dns::Addresses>(resolved)) results.emplace_back(a, port);

  beast::tcp_stream stream(strand);
  stream.expires_after(kConnectLimit);
  auto [cec, ep] = co_await stream.async_connect(results, asio::as_tuple(use_awaitable));
  (void)ep;
  if (cec) co_return Unreachable{where + cec.message()};
  beast::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);

  std::string host_header(url.encoded_host_and_port());
  auto impl = std::make_unique<SocketImpl>();
  std::shared_ptr<asio::ssl::context> ctx;
  std::unique_ptr<Ws> ws;
  if (secure) {
    beast::error_code addr_ec;
    asio::ip::make_address(host, addr_ec);
    bool is_ip = !addr_ec;
    if (!is_ip && !is_dns_name(host)) co_return Unreachable{"bad host name " + host};
    ctx = tls_config(host);
    auto tls = std::make_unique<Tls>(Transport(std::make_unique<beast::tcp_stream>(std::move(stream))), *ctx);
    if (!is_ip) SSL_set_tlsext_host_name(tls->native_handle(), host.c_str());
    auto [tec] = co_await tls->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(use_awaitable));
    if (tec) co_return Unreachable{"TLS with " + host + ": " + tls_failure(tec, tls->native_handle())};
    tls->next_layer().lowest().expires_never();
    ws = std::make_unique<Ws>(Transport(std::move(tls)));
  } else {
    stream.expires_never();
    ws = std::make_unique<Ws>(Transport(std::make_unique<beast::tcp_stream>(std::move(stream))));
  }
  tune(*ws);
  auto err = co_await upgrade(*ws, url, host_header, auth);
  if (err) co_return std::move(*err);
  impl->tls = std::move(ctx);
  impl->ws = std::move(ws);
  co_return Socket(std::move(impl));
}

rt::Task<std::variant<Socket, ConnectError>> connect(boost::urls::url url, std::optional<std::string> auth) {
  auto r = co_await rt::timeout(kConnectLimit, connect_inner(std::move(url), std::move(auth)));
  if (!r) co_return ConnectTimedOut{};
  co_return std::move(*r);
}

// ---------------------------------------------------------------------------------------

rt::Duration Backoff::delay(std::uint64_t count, std::uint64_t r) {
  static constexpr double kBase[] = {0.25, 0.5, 1, 1, 2, 2, 3, 5, 5, 10};
  double base = kBase[std::min<std::uint64_t>(count, 9)];
  double secs = base * (0.75 + 0.5 * static_cast<double>(r % 1000) / 1000.0);
  return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(secs));
}

rt::Duration Backoff::next() {
  auto bytes = util::random<8>();
  std::uint64_t r = 0;
  for (auto b : bytes) r = r << 8 | b;
  return delay(count_++, r);
}

// ---------------------------------------------------------------------------------------
// The pump. A reader task hands received messages over a channel of one; the main loop alone
// writes to the socket. Its waits take nothing: it looks at its sources itself, from a random
// one, and takes an item only when it is about to write it. An item whose write fails goes
// back to the front of its queue, so the next socket sends it first and a lost socket loses
// nothing that was queued; what was read before the loss still goes to the handlers.

namespace {

rt::Task<> read_loop(Socket* socket, rt::Sender<Message> out) {
  for (;;) {
    Message m = co_await socket->read();
    const bool last = m.kind == Message::Kind::Close || m.kind == Message::Kind::Failed;
    const bool sent = co_await out.send(std::move(m));
    if (!sent || last) co_return;
  }
}

struct PumpArgs {
  Socket socket;
  rt::WatchReceiver<bool> stop;
  rt::Receiver<std::string>* texts;
  rt::Receiver<mux::RelayPacket>* relay;
  TextHandler on_text;
  BinaryHandler on_binary;
  PumpTimes times;
  PumpEnd result;
};

constexpr PumpEnd kLost{PumpEnd::Kind::Lost, std::nullopt};
// How long a pump whose write failed waits for the rest of what the socket had received.
constexpr auto kDrainLimit = std::chrono::seconds(2);

// A received message: how the pump ends, or nothing when it goes on.
std::optional<PumpEnd> on_message(PumpArgs& a, Message& m) {
  switch (m.kind) {
    case Message::Kind::Text:
      if (m.data != "pong") a.on_text(std::move(m.data));
      return std::nullopt;
    case Message::Kind::Binary:
      a.on_binary(Bytes(m.data.begin(), m.data.end()));
      return std::nullopt;
    case Message::Kind::Close:
      if (m.close_code) return PumpEnd{PumpEnd::Kind::Closed, m.close_code};
      return kLost;
    default:
      return kLost;
  }
}

rt::Task<> pump_main(std::shared_ptr<PumpArgs> a) {
  using Clock = std::chrono::steady_clock;
  auto [in_tx, in_rx] = rt::channel<Message>(1);
  auto reader = rt::spawn_on(co_await asio::this_coro::executor, read_loop(&a->socket, std::move(in_tx)));

  auto last_rx = Clock::now();
  auto next_tick = last_rx + a->times.keepalive;
  bool texts_open = true, relay_open = true;
  enum Source : std::size_t { kStop, kReceived, kText, kRelay, kTick, kSources };
  std::optional<PumpEnd> end;
  bool write_failed = false;
  while (!end) {
    // A set flag, or its sender gone, ends the pump with a close message.
    if (a->stop.closed() || a->stop.borrow()) {
      co_await rt::timeout(std::chrono::seconds(1), a->socket.close());
      end = PumpEnd{PumpEnd::Kind::Stopped, std::nullopt};
      break;
    }
    const std::size_t first = rt::first_to_look(kSources);
    bool handled = false;
    for (std::size_t k = 0; k < kSources && !handled && !end; ++k) {
      switch ((first + k) % kSources) {
        case kStop:
          if (a->stop.has_changed() || a->stop.closed()) {
            a->stop.borrow_and_update();
            handled = true;  // looked at again at the top
          }
          break;
        case kReceived:
          if (auto m = in_rx.try_recv()) {
            last_rx = Clock::now();
            end = on_message(*a, *m);
            handled = true;
          } else if (in_rx.ended()) {
            end = kLost;  // the reader ends only after the last message it passed on
          }
          break;
        case kText:
          if (!texts_open) break;
          if (auto t = a->texts->try_recv()) {
            const bool sent = co_await a->socket.write_text(*t);
            if (!sent) {
              a->texts->put_back({std::move(*t)});
              end = kLost;
              write_failed = true;
            }
            handled = true;
          } else if (a->texts->ended()) {
            texts_open = false;  // a closed queue drops out; the pump goes on without it
          }
          break;
        case kRelay: {
          if (!relay_open) break;
          std::vector<mux::RelayPacket> batch;
          while (batch.size() < relay::kMaxBatchPackets) {
            auto p = a->relay->try_recv();
            if (!p) break;
            batch.push_back(std::move(*p));
          }
          if (batch.empty()) {
            if (a->relay->ended()) relay_open = false;
            break;
          }
          handled = true;
          auto messages = relay::pack_batch_carrying(batch);
          for (std::size_t i = 0; i < messages.size() && !end; ++i) {
            const bool sent = co_await a->socket.write_binary(messages[i].bytes);
            if (sent) continue;
            // This message and the ones after it did not leave: their packets go first on
            // the next socket, in the order they were queued.
            std::vector<std::size_t> unsent;
            for (std::size_t j = i; j < messages.size(); ++j)
              unsent.insert(unsent.end(), messages[j].carries.begin(), messages[j].carries.end());
            std::sort(unsent.begin(), unsent.end());
            std::vector<mux::RelayPacket> back;
            for (auto k : unsent) back.push_back(std::move(batch[k]));
            a->relay->put_back(std::move(back));
            end = kLost;
            write_failed = true;
          }
          break;
        }
        case kTick: {
          const auto now = Clock::now();
          if (now < next_tick) break;
          handled = true;
          next_tick += a->times.keepalive;
          if (next_tick <= now) next_tick = now + a->times.keepalive;
          if (now - last_rx > a->times.silence) {
            end = kLost;
            break;
          }
          const bool pinged = co_await a->socket.write_text("ping");
          if (!pinged) {
            end = kLost;
            write_failed = true;
          }
          break;
        }
      }
    }
    if (handled || end) continue;
    auto texts_ready = texts_open ? a->texts->ready() : rt::forever();
    auto relay_ready = relay_open ? a->relay->ready() : rt::forever();
    co_await rt::first_of(a->stop.ready(), in_rx.ready(), std::move(texts_ready), std::move(relay_ready),
                          rt::sleep_until(next_tick));
  }
  a->result = *end;
  if (end->kind == PumpEnd::Kind::Lost) {
    // What had come before the loss still reaches the handlers. After a failed write the
    // reader goes on to the socket's end (a reset leaves what had come readable), for a short
    // while at most; otherwise the socket is gone already. A write fails as well when the
    // service closed the socket while it was under way: its close code, read here, is the end.
    if (!write_failed) a->socket.abort();
    const auto until = Clock::now() + kDrainLimit;
    for (;;) {
      auto m = co_await rt::timeout(until - Clock::now(), in_rx.recv());
      if (!m || !*m) break;
      if (auto closed = on_message(*a, **m); closed && closed->kind == PumpEnd::Kind::Closed) a->result = *closed;
    }
  }
  in_rx.close();
  a->socket.abort();
  reader.cancel();
  co_await reader.join();
}

}  // namespace

rt::Task<PumpEnd> run_socket(Socket socket, rt::WatchReceiver<bool> stop, rt::Receiver<std::string>& texts,
                             rt::Receiver<mux::RelayPacket>& relay, TextHandler on_text, BinaryHandler on_binary,
                             PumpTimes times) {
  auto ex = socket.executor();
  auto args = std::make_shared<PumpArgs>(PumpArgs{std::move(socket), std::move(stop), &texts, &relay,
                                                  std::move(on_text), std::move(on_binary), times, {}});
  auto h = rt::spawn_on(ex, pump_main(args));
  co_await h.join();
  co_return args->result;
}

}  // namespace derurid::signal
