// A host node on the real service, and devices played by the test: each joins the host's room
// with its own socket, sends the hellos the test writes (good, stale, tampered or replayed),
// reads the host's checked answer, and may then run QUIC over the relay on that socket.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "link/src/host.h"
#include "link/src/tls.h"
#include "link/src/wire.h"
#include "tests/service/Run.h"
#include "tests/service/ServiceProcess.h"

namespace hosttest {

using namespace derurid;
using namespace std::chrono_literals;
using identity::Identity;
using vztest::run;
using vztest::ServiceProcess;

// A service that lets one test open as many sockets as it likes.
inline std::vector<std::string> roomy() { return {"--attempt-rate", "1000", "--attempt-burst", "1000"}; }

// What the host answered a hello: a checked welcome or reject, or the socket's close.
struct Reply {
  enum class Kind { Welcome, Reject, Closed } kind = Kind::Closed;
  std::string text;  // the host's name or the reject reason
  std::optional<std::uint16_t> code;  // Closed: the close status
  std::shared_ptr<signal::Socket> socket;
};

inline rt::Task<std::shared_ptr<signal::Socket>> join_room(boost::urls::url url) {
  auto opened = co_await signal::connect(std::move(url), std::nullopt);
  if (!std::holds_alternative<signal::Socket>(opened))
    throw std::runtime_error("join: " + signal::debug(std::get<signal::ConnectError>(opened)));
  auto sock = std::make_shared<signal::Socket>(std::move(std::get<signal::Socket>(opened)));
  for (;;) {
    auto m = co_await sock->read();
    if (m.kind != signal::Message::Kind::Text) throw std::runtime_error("join: the socket ended");
    auto f = wire::FromService::parse(m.data);
    if (f && f->as<wire::Joined>()) break;
  }
  co_return sock;
}

// Reads until the host's checked answer to `nonce`, or the socket's end.
inline rt::Task<Reply> read_reply(std::shared_ptr<signal::Socket> sock, identity::DeviceId host,
                                  identity::DeviceId me, wire::Nonce nonce) {
  for (;;) {
    auto m = co_await sock->read();
    if (m.kind == signal::Message::Kind::Close || m.kind == signal::Message::Kind::Failed)
      co_return Reply{Reply::Kind::Closed, m.data, m.close_code, sock};
    if (m.kind != signal::Message::Kind::Text) continue;
    auto f = wire::FromService::parse(m.data);
    if (!f || !f->as<wire::Msg>()) continue;
    auto sig = wire::Signal::from_value(f->as<wire::Msg>()->data);
    if (!sig) continue;
    auto reply = wire::check_reply(host, me, nonce, *sig);
    if (!reply) continue;
    co_return Reply{reply->kind == wire::Reply::Kind::Welcome ? Reply::Kind::Welcome : Reply::Kind::Reject,
                    reply->text, std::nullopt, sock};
  }
}

inline rt::Task<Reply> hello_task(boost::urls::url url, std::string text, identity::DeviceId host,
                                  identity::DeviceId me, wire::Nonce nonce) {
  auto sock = co_await join_room(std::move(url));
  bool sent = co_await sock->write_text(text);
  if (!sent) throw std::runtime_error("hello: not sent");
  auto r = co_await read_reply(sock, host, me, nonce);
  co_return r;
}

// A device played by the test.
struct Device {
  std::shared_ptr<Identity> id = std::make_shared<Identity>(Identity::generate());
  std::string name = "tablet";

  std::string hex() const { return id->id().to_hex(); }

  // One hello as the text the service gets; `ts` defaults to now.
  struct Hello {
    std::optional<pairing::Secret> secret;
    bool resume = false;
    std::optional<std::uint64_t> ts;
    wire::Nonce nonce = util::random<16>();
    std::function<void(wire::Hello&)> tamper;
  };
  std::string hello_text(const identity::DeviceId& host, const Hello& h) const {
    std::optional<wire::Proof> proof;
    if (h.secret) proof = pairing::proof(*h.secret, host, id->id());
    auto sig = wire::hello(*id, host, name, h.nonce, h.ts.value_or(util::now_ms()), proof, h.resume);
    if (h.tamper) h.tamper(std::get<wire::Hello>(sig.v));
    return wire::msg_to_host(sig.to_value());
  }
};

// A host node started on the service with a fresh identity, relay only unless asked.
struct Host {
  std::optional<host::HostNode> node;
  rt::Receiver<host::HostEvent> events;
  identity::DeviceId id;
  boost::urls::url join_url;

  static host::HostConfig config(const ServiceProcess& svc, std::vector<PairedDevice> paired = {}) {
    host::HostConfig c;
    c.paired = std::move(paired);
    c.service_url = "  " + svc.base_url() + " ";
    c.identity_secret = generate_identity().secret;
    c.device_name = "Office Mac";
    c.force_relay = true;
    return c;
  }

  // The owner answers nothing within 300 ms, and pairing windows are short.
  static host::HostConfig quick_pairing(const ServiceProcess& svc, rt::Duration window) {
    auto c = config(svc);
    c.approval_timeout = 300ms;
    c.pairing_window = window;
    return c;
  }

  explicit Host(host::HostConfig c, bool wait_connected = true) {
    auto url = signal::check_service_url(c.service_url).value();
    auto started = host::HostNode::start(std::move(c));
    if (!started.ok()) throw std::runtime_error(started.error().description());
    node.emplace(std::move(started.value().first));
    events = std::move(started.value().second);
    id = node->inner()->identity.id();
    join_url = signal::socket_url(url, id.room(), true);
    if (wait_connected) status_where([](const host::HostStatus& s) { return s.service_connected; });
  }
  ~Host() {
    if (node) node->shutdown();
  }

  // The next event that `pick` takes; fails the test after the limit.
  host::HostEvent event_where(const std::function<bool(const host::HostEvent&)>& pick,
                              std::chrono::seconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("no such host event");
      auto e = run(rt::timeout(left, events.recv()));
      if (!e || !*e) throw std::runtime_error("no such host event");
      if (pick(**e)) return std::move(**e);
    }
  }
  template <class T>
  T event_of(std::chrono::seconds limit = 10s) {
    auto e = event_where([](const host::HostEvent& e) { return e.as<T>() != nullptr; }, limit);
    return std::move(std::get<T>(e.v));
  }
  host::HostStatus status_where(const std::function<bool(const host::HostStatus&)>& pick,
                                std::chrono::seconds limit = 10s) {
    auto e = event_where(
        [&](const host::HostEvent& e) { return e.as<host::HostEvent::Status>() && pick(e.as<host::HostEvent::Status>()->status); },
        limit);
    return e.as<host::HostEvent::Status>()->status;
  }
  // Events already queued, without waiting.
  std::vector<host::HostEvent> drain() {
    std::vector<host::HostEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  std::size_t links() { return node->inner()->lock()->links.size(); }

  // Sends a hello from a new socket and waits for the answer.
  Reply hello(const Device& d, const Device::Hello& h = {}) { return run(hello_task(join_url, d.hello_text(id, h), id, d.id->id(), h.nonce)); }
  std::future<Reply> hello_async(const Device& d, const Device::Hello& h = {}) {
    return boost::asio::co_spawn(rt::make_strand(), hello_task(join_url, d.hello_text(id, h), id, d.id->id(), h.nonce),
                                 boost::asio::use_future);
  }
};

inline pairing::Secret secret_of(const std::string& link) { return pairing::PairLink::parse(link).value().secret; }

// The device's QUIC side over the relay on its welcomed socket: its own relay-only
// multiplexer, the socket's pump and one QUIC endpoint.
struct RelayedClient {
  std::shared_ptr<mux::Mux> mux;
  std::shared_ptr<mux::Route> route = mux::Route::make(mux::synthetic(1));
  std::shared_ptr<quic::Endpoint> ep;
  rt::WatchSender<bool> stop = rt::watch(false).first;
  std::future<void> pump;

  explicit RelayedClient(std::shared_ptr<signal::Socket> sock) {
    auto [relay_tx, relay_rx] = rt::channel<mux::RelayPacket>(mux::kRelayQueue);
    mux = mux::Mux::create(std::nullopt, std::move(relay_tx)).value();
    mux->add_route(route);
    mux->set_relay(route, std::optional<mux::PeerId>());
    ep = quic::Endpoint::create(mux, tls::endpoint_config(), nullptr).value();
    auto [stx, srx] = rt::watch(false);
    stop = std::move(stx);
    auto ex = sock->executor();
    pump = boost::asio::co_spawn(ex, pump_task(std::move(sock), std::move(srx), std::move(relay_rx), mux),
                                 boost::asio::use_future);
  }
  ~RelayedClient() {
    stop.send(true);
    pump.wait_for(5s);
    ep->close(0, "done");
    mux->close();
  }

  static rt::Task<> pump_task(std::shared_ptr<signal::Socket> sock, rt::WatchReceiver<bool> stop,
                              rt::Receiver<mux::RelayPacket> relay, std::weak_ptr<mux::Mux> weak) {
    auto [texts_tx, texts_rx] = rt::unbounded<std::string>();
    signal::TextHandler on_text = [](std::string) {};
    signal::BinaryHandler on_binary = [weak](Bytes b) {
      if (auto m = weak.lock()) m->deliver_relay(std::nullopt, b);
    };
    co_await signal::run_socket(std::move(*sock), std::move(stop), texts_rx, relay, std::move(on_text),
                                std::move(on_binary));
  }

  // Dials the host as `me`; the handshake's outcome (nothing: established).
  std::pair<quic::Connection, std::optional<quic::ConnEnd>> dial(const Identity& me, const identity::DeviceId& host) {
    auto conn = ep->connect(route->address(), tls::client_config(me, host).value(), "vuzorud").value();
    auto end = run(conn.established());
    return {conn, end};
  }

  // A whole client session: handshake, control stream, session.
  session::Session open(const Identity& me, const identity::DeviceId& host) {
    auto [conn, end] = dial(me, host);
    if (end) throw std::runtime_error("handshake: " + end->text());
    auto ctl = run(session::open_control_stream(conn));
    if (!ctl) throw std::runtime_error("no control stream");
    return session::Session::start({conn, ctl->first, ctl->second, {host.to_hex(), "host"},
                                    rt::watch(PathKind::Relay).second, mux, std::make_shared<rt::OnceText>(), nullptr,
                                    std::nullopt});
  }
};

// The next session event of a kind (or the close).
inline session::SessionEvent next_of(rt::Receiver<session::SessionEvent>& rx, session::SessionEvent::Kind kind,
                                     std::chrono::seconds limit = 10s) {
  for (;;) {
    auto e = run(rt::timeout(limit, rx.recv()));
    if (!e || !*e) throw std::runtime_error("no session event");
    if ((*e)->kind == kind || (*e)->kind == session::SessionEvent::Kind::Closed) return std::move(**e);
  }
}

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace hosttest
