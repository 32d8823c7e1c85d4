// The client's connect: from a host id and the service address to a running session over
// the relay, with the path manager, the gathering and the signalling task behind it.
#include "link/src/connect.h"

#include "link/src/addr.h"
#include "link/src/gather.h"
#include "link/src/log.h"
#include "link/src/tls.h"
#include "link/src/wire.h"

// GCC 12 takes asio's coroutine frame allocator for a mismatched pair once a coroutine here
// inlines enough of it (GCC bug 109224): a false alarm.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace derurid::client {

namespace {

constexpr std::string_view kTarget = "derurid::client";
constexpr std::string_view kServerName = "vuzorud";

// What the session's end leaves to do a moment later: stop the connection's tasks, the
// multiplexer's receive loop, and let the endpoint go.
struct Closer {
  rt::WatchSender<bool> stop;
  std::shared_ptr<mux::Mux> mux;
  std::shared_ptr<quic::Endpoint> endpoint;
};

rt::Task<> close_later(std::shared_ptr<Closer> c) {
  co_await rt::sleep(kStopDelay);
  c->stop.send(true);
  c->mux->close();
  c->endpoint.reset();
}

// The path manager's signals, wrapped for the host; dropped once the signalling task is gone.
std::function<void(wire::Signal)> signal_sender(rt::Sender<std::string> texts) {
  return [texts](wire::Signal s) mutable { (void)texts.try_send(wire::msg_to_host(s.to_value())); };
}

std::function<void()> on_close_action(std::shared_ptr<Closer> closer) {
  return [closer] { rt::detach(close_later(closer)); };
}

// A failed connect after the signalling task started: it ends with its close message.
void clean_up(rt::WatchSender<bool>& stop, mux::Mux& m) {
  stop.send(true);
  m.close();
}

// An error of a lower layer as an I/O failure of connect.
Error as_io(const Error& e) {
  if (e.kind() == Error::Kind::Invalid) return e;
  return Error::invalid("I/O: " + e.description());
}

// Steps without any waiting: the checks of the arguments and the join parameters.
Result<Hello> prepare(const ClientConfig& config) {
  // Nothing reaches the network before the arguments are sound.
  auto me = identity::Identity::from_secret(config.identity_secret.view());
  if (!me.ok()) return me.error();
  auto host = identity::DeviceId::parse(config.host_id);
  if (!host.ok()) return host.error();
  if (*host == me->id()) return Error::invalid("the host id is this device's own");
  auto service = signal::check_service_url(config.service_url);
  if (!service.ok()) return service.error();
  Hello hello;
  if (config.pair_secret) {
    if (config.pair_secret->size() != sizeof(pairing::Secret)) return Error::invalid("a pairing secret is 16 bytes");
    hello.pair_secret.emplace();
    std::copy_n(config.pair_secret->data(), hello.pair_secret->size(), hello.pair_secret->begin());
  }
  hello.name = wire::clip_name(config.device_name);
  hello.url = signal::socket_url(*service, host->room(), true);
  hello.identity = std::make_shared<identity::Identity>(std::move(me.value()));
  hello.host = *host;
  hello.hello_limit = config.limits.hello;
  hello.pairing_limit = config.limits.pairing_hello;
  return hello;
}

// The signalling task's copy: rejoins resume and never prove the pairing again, so the
// secret stays behind.
Hello for_rejoins(const Hello& hello) {
  Hello h = hello;
  if (h.pair_secret) {
    util::wipe(*h.pair_secret);
    h.pair_secret.reset();
  }
  return h;
}

// The connection's socket (unless relay only), multiplexer with the host's relay route, and
// client-only QUIC endpoint.
struct Transport {
  std::shared_ptr<mux::Mux> mux;
  std::shared_ptr<mux::Route> route;
  std::shared_ptr<quic::Endpoint> endpoint;
  rt::Receiver<mux::RelayPacket> relay;
};

Result<Transport> make_transport(bool force_relay) {
  std::optional<boost::asio::ip::udp::socket> udp;
  if (!force_relay) {
    auto s = addr::dual_stack_socket();
    if (!s.ok()) return as_io(s.error());
    udp.emplace(std::move(s.value()));
  }
  auto relay = rt::channel<mux::RelayPacket>(mux::kRelayQueue);
  auto made = mux::Mux::create(std::move(udp), std::move(relay.first));
  if (!made.ok()) return as_io(made.error());
  Transport t{made.value(), mux::Route::make(mux::synthetic(1)), nullptr, std::move(relay.second)};
  t.mux->add_route(t.route);
  t.mux->set_relay(t.route, mux::RelayBinding(std::in_place, std::nullopt));
  auto ep = quic::Endpoint::create(t.mux, tls::endpoint_config(), nullptr);
  if (!ep.ok()) {
    t.mux->close();
    return as_io(ep.error());
  }
  t.endpoint = ep.value();
  return t;
}

}  // namespace

Error handshake_error(const quic::ConnEnd& end) {
  using K = quic::ConnEnd::Kind;
  switch (end.kind) {
    case K::LocalTransport:
      if (end.text().find(tls::kUnexpectedDevice) != std::string::npos)
        return Error::rejected("the host's identity did not match");
      break;
    case K::PeerTransport:
      // A TLS alert from the host (or its crypto buffer overflowing): our certificate was refused.
      if ((end.code >= 0x100 && end.code <= 0x1FF) || end.code == 0x0D)
        return Error::rejected("the host refused this device's certificate");
      break;
    case K::TimedOut:
      // Before the handshake is done an idle time-out is the handshake not finishing too.
      return Error::timed_out();
    default: break;
  }
  return Error::closed(session::describe(end));
}

rt::Task<Result<session::Session>> connect(ClientConfig config) {
  auto prepared = prepare(config);
  if (!prepared.ok()) co_return prepared.error();
  const Hello hello = std::move(prepared.value());
  const identity::DeviceId host = hello.host;

  auto joined = co_await hello.join_retrying(false);
  if (!joined.ok()) co_return joined.error();
  log::info(kTarget, "welcomed by host {}", host.short_id());
  const std::string host_name = joined->host_name;

  auto transport = make_transport(config.force_relay);
  if (!transport.ok()) co_return transport.error();
  std::shared_ptr<mux::Mux> mx = transport->mux;
  std::shared_ptr<mux::Route> route = transport->route;
  std::shared_ptr<quic::Endpoint> endpoint = transport->endpoint;

  auto stop = rt::watch(false);
  rt::WatchSender<bool> stop_tx = std::move(stop.first);
  rt::WatchReceiver<bool> stop_rx = std::move(stop.second);
  auto commands = rt::channel<path::PathCmd>(path::kCommandQueue);
  auto texts = rt::unbounded<std::string>();
  auto cell = std::make_shared<ConnectionCell>();
  auto reason_override = std::make_shared<rt::OnceText>();

  // The handshake travels over the relay this task carries, so it starts first.
  Signalling sig{std::move(joined->socket),
                 for_rejoins(hello),
                 mx,
                 route,
                 std::move(commands.first),
                 cell,
                 reason_override,
                 std::move(transport->relay),
                 std::move(texts.second),
                 stop_rx,
                 signal::Backoff{},
                 config.limits.pump};
  rt::detach(Signalling::run(std::move(sig)));

  auto client_cfg = tls::client_config(*hello.identity, host);
  if (!client_cfg.ok()) {
    clean_up(stop_tx, *mx);
    co_return client_cfg.error();
  }
  auto started = endpoint->connect(route->address(), client_cfg.value(), kServerName);
  if (!started.ok()) {
    clean_up(stop_tx, *mx);
    co_return Error::invalid(started.error().payload().empty() ? started.error().description()
                                                               : started.error().payload());
  }
  quic::Connection conn = started.value();
  auto handshake = co_await rt::timeout(config.limits.handshake, conn.established());
  if (!handshake) {
    conn.close(session::kCodeError, "handshake timed out");
    clean_up(stop_tx, *mx);
    co_return Error::timed_out();
  }
  if (*handshake) {
    clean_up(stop_tx, *mx);
    co_return handshake_error(**handshake);
  }
  cell->set(conn);

  auto control = co_await session::open_control_stream(conn);
  if (!control) {
    auto end = conn.end();
    conn.close(session::kCodeError, "no control stream");
    clean_up(stop_tx, *mx);
    co_return Error::closed(end ? session::describe(*end) : "no control stream");
  }
  auto keys = path::SessionKeys::export_from(conn, false);
  if (!keys) {
    conn.close(session::kCodeError, "no keys");
    clean_up(stop_tx, *mx);
    co_return Error::closed("no session keys");
  }

  gather::Switches switches{config.allow_loopback, config.loopback_only, false};
  auto candidates = gather::spawn(mx, switches, stop_rx);

  auto path = rt::watch(PathKind::Relay);
  std::function<void(wire::Signal)> send_signal = signal_sender(std::move(texts.first));
  path::PathManager pm{config.cands_interval.value_or(path::kCandsInterval),
                       config.allow_loopback,
                       config.force_relay,
                       mx,
                       route,
                       std::move(candidates),
                       std::move(send_signal),
                       std::move(commands.second),
                       std::move(path.first),
                       *keys};
  rt::detach(path::PathManager::run(std::move(pm), stop_rx));

  auto closer = std::make_shared<Closer>(Closer{std::move(stop_tx), mx, endpoint});
  std::function<void()> on_close = on_close_action(closer);

  log::info(kTarget, "session with host {} open (relay)", host.short_id());
  session::StartParams params{conn,
                              std::move(control->first),
                              std::move(control->second),
                              PairedDevice{host.to_hex(), host_name},
                              std::move(path.second),
                              mx,
                              reason_override,
                              std::move(on_close),
                              std::nullopt};
  co_return session::Session::start(std::move(params));
}

}  // namespace derurid::client
