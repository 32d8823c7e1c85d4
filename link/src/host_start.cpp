// Starting a host (socket, multiplexer, QUIC endpoint, gathering, signalling, accept loop),
// and turning each admitted device's QUIC connection into a session: pinned handshake,
// control stream, last paired-list check or completed pairing, older sessions replaced,
// path keys and path manager, and the session's end.

#include "link/src/addr.h"
#include "link/src/host.h"
#include "link/src/log.h"
#include "link/src/tls.h"

namespace derurid::host {

namespace {

constexpr std::string_view kLog = "derurid::host";

rt::Task<> remove_route_later(std::weak_ptr<mux::Mux> weak, std::shared_ptr<mux::Route> route, rt::Duration after) {
  co_await rt::sleep(after);
  if (auto m = weak.lock()) m->remove_route(route);
}

// A set-up that did not come through: the link stays while its device is in the room.
void fail(Inner& in, const std::shared_ptr<Link>& link, std::string_view reason) {
  log::info(kLog, "session with {} failed: {}", link->device.short_id(), reason);
  auto s = in.lock();
  if (link->peer()) {
    link->in_use.store(false);
  } else {
    in.remove_link(*s, link);
  }
}

// The session's end: uncounted, out of the links; its route lingers for late packets.
struct EndAction {
  std::weak_ptr<Inner> inner;
  std::weak_ptr<Link> link;
  std::shared_ptr<mux::Route> route;
  std::weak_ptr<mux::Mux> mux;
  rt::WatchSender<bool> path_stop;
  identity::DeviceId device;
  rt::Duration linger;

  void operator()() {
    if (path_stop.receiver_count() > 0) path_stop.send(true);
    if (auto in = inner.lock()) {
      {
        auto s = in->lock();
        if (s->sessions > 0) --s->sessions;
        if (auto l = link.lock()) std::erase(s->links, l);
      }
      log::info(kLog, "session with {} ended", device.short_id());
      in->emit_status();
    }
    rt::detach(remove_route_later(mux, route, linger));
  }
};

// Done under the state lock once the connection is proved: the last word of the paired list
// (or the completion of the pairing), older sessions replaced, the connection stored and
// counted. Returns the failure reason, or nothing when the session may start; `stopped` is
// set when the host was shutting down (no failure log then).
std::optional<std::string> admit_connection(Inner& in, const std::shared_ptr<Link>& link, quic::Connection& conn,
                                            const PairedDevice& peer, bool& stopped) {
  auto s = in.lock();
  if (s->stopped) {
    conn.close(session::kCodeHostShutdown, "host shut down");
    stopped = true;
    return std::string("host shut down");
  }
  if (link->pairing && !s->paired.contains(link->device)) {
    if (s->pairing && s->pairing->claimed == link->device) {
      s->pairing.reset();
      s->paired[link->device] = link->name;
      log::info(kLog, "paired device {}", link->device.short_id());
      in.emit(HostEvent{HostEvent::Paired{peer}});
    } else {
      conn.close(session::kCodeNotPaired, "pairing closed");
      return std::string("pairing closed meanwhile");
    }
  } else if (!s->paired.contains(link->device)) {
    conn.close(session::kCodeNotPaired, "not paired");
    return std::string("no longer paired");
  }
  if (!in.keep_older_sessions.load())
    for (const auto& other : s->links)
      if (other != link && other->device == link->device)
        other->close_conn(session::kCodeReplaced, "replaced by a newer session");
  link->set_conn(conn);
  ++s->sessions;
  return std::nullopt;
}

// Puts right what `admit_connection` stored, for a set-up that fails after it.
void unadmit_connection(Inner& in, const std::shared_ptr<Link>& link) {
  {
    auto s = in.lock();
    if (s->sessions > 0) --s->sessions;
    link->set_conn(std::nullopt);
    in.remove_link(*s, link);
  }
  in.emit_status();
}

}  // namespace

Result<std::pair<HostNode, rt::Receiver<HostEvent>>> HostNode::start(HostConfig config) {
  HostConfig cfg = std::move(config);
  auto id = identity::Identity::from_secret(cfg.identity_secret.view());
  cfg.identity_secret.clear();
  if (!id) return id.error();
  auto service = signal::check_service_url(cfg.service_url);
  if (!service) return service.error();

  std::optional<boost::asio::ip::udp::socket> sock;
  if (!cfg.force_relay) {
    auto opened = addr::dual_stack_socket();
    if (!opened) return opened.error();
    sock.emplace(std::move(opened).value());
  }
  auto [relay_tx, relay_rx] = rt::channel<mux::RelayPacket>(kOutgoingRelay);
  auto made = mux::Mux::create(std::move(sock), std::move(relay_tx));
  if (!made) return made.error();
  std::shared_ptr<mux::Mux> m = std::move(made).value();

  auto server = tls::server_config(*id, std::nullopt);
  if (!server) {
    m->close();
    return server.error();
  }
  auto ep = quic::Endpoint::create(m, tls::endpoint_config(), server.value());
  if (!ep) {
    m->close();
    return Error::invalid("I/O: " + ep.error().payload());
  }

  auto [stop_tx, stop_rx] = rt::watch(false);
  gather::Switches sw;
  sw.allow_loopback = cfg.allow_loopback;
  sw.loopback_only = cfg.loopback_only;
  sw.map_ports = true;
  auto cands = gather::spawn(m, sw, std::move(stop_rx), cfg.timing.gather);

  auto [events_tx, events_rx] = rt::unbounded<HostEvent>();
  auto [texts_tx, texts_rx] = rt::unbounded<std::string>();

  auto inner = std::make_shared<Inner>(std::move(id).value(), std::move(stop_tx), std::move(cands));
  inner->video_budget = cfg.video_budget;
  inner->pairing_window = cfg.pairing_window;
  inner->cands_interval = cfg.cands_interval;
  inner->approval_timeout = cfg.approval_timeout;
  inner->loopback_only = cfg.loopback_only;
  inner->service = std::move(service).value();
  inner->service_url = std::string(util::trim_ascii(cfg.service_url));
  inner->name = wire::clip_name(cfg.device_name);
  inner->mux = m;
  inner->endpoint = std::move(ep).value();
  inner->events = std::move(events_tx);
  inner->to_service = std::move(texts_tx);
  inner->allow_loopback = cfg.allow_loopback;
  inner->force_relay = cfg.force_relay;
  inner->auto_approve_pairing = cfg.auto_approve_pairing;
  inner->timing = std::move(cfg.timing);
  {
    auto s = inner->lock();
    s->paired = parse_paired(cfg.paired);
  }
  log::info(kLog, "host {} starting", inner->identity.id().short_id());

  rt::detach(signalling(inner, std::move(relay_rx), std::move(texts_rx)));
  rt::detach(accept_loop(inner));
  inner->emit_status();
  return std::make_pair(HostNode(inner), std::move(events_rx));
}

rt::Task<> accept_loop(std::shared_ptr<Inner> inner) {
  for (;;) {
    auto incoming = co_await inner->endpoint->accept();
    if (!incoming) co_return;
    const auto from = incoming->remote_address();
    std::shared_ptr<Link> link;
    {
      auto s = inner->lock();
      for (const auto& l : s->links)
        if (l->route->address() == from) {
          link = l;
          break;
        }
    }
    if (!link || link->in_use.exchange(true)) {
      incoming->ignore();
      continue;
    }
    auto config = tls::server_config(inner->identity, link->device);
    if (!config) {
      log::error(kLog, "TLS setup failed: {}", config.error().description());
      link->in_use.store(false);
      incoming->refuse();
      continue;
    }
    auto conn = incoming->accept(config.value());
    if (!conn) {
      log::debug(kLog, "couldn't accept: {}", conn.error().description());
      link->in_use.store(false);
      continue;
    }
    rt::detach(establish(inner, link, std::move(conn).value()));
  }
}

namespace {

// The proved connection: its control stream, or why not.
struct Proved {
  std::optional<std::pair<quic::SendStream, quic::RecvStream>> control;
  std::string failure;
};

// Handshake within its limit, the pinned device, and the control stream's preamble.
rt::Task<Proved> prove(quic::Connection conn, identity::DeviceId device, Timing timing) {
  Proved out;
  auto handshake = co_await rt::timeout(timing.handshake_limit, conn.established());
  if (!handshake) {
    out.failure = "handshake timed out";
    co_return out;
  }
  if (*handshake) {
    out.failure = (*handshake)->text();
    co_return out;
  }
  if (tls::peer_device_id(conn) != device) {
    conn.close(session::kCodeError, "wrong device");
    out.failure = "wrong device";
    co_return out;
  }
  out.control = co_await session::accept_control_stream(conn, timing.control_limit);
  if (!out.control) out.failure = "no control stream";
  co_return out;
}

}  // namespace

namespace {

// Steps 4 on of a set-up, none of which waits: the last checks under the state lock, the
// path keys and path manager, and the session.
void start_session(const std::shared_ptr<Inner>& inner, const std::shared_ptr<Link>& link, quic::Connection conn,
                   std::pair<quic::SendStream, quic::RecvStream> control) {
  auto& in = *inner;
  const PairedDevice peer{link->device.to_hex(), link->name};
  bool stopped = false;
  auto refused = admit_connection(in, link, conn, peer, stopped);
  if (stopped) return;
  if (refused) {
    fail(in, link, *refused);
    return;
  }

  auto keys = path::SessionKeys::export_from(conn, true);
  if (!keys) {
    conn.close(session::kCodeError, "no keys");
    log::info(kLog, "session with {} failed: {}", link->device.short_id(), "no keys");
    unadmit_connection(in, link);
    return;
  }

  auto [path_tx, path_rx] = rt::watch(PathKind::Relay);
  auto [pm_stop_tx, pm_stop_rx] = rt::watch(false);

  auto commands = link->take_path_rx();  // each link gives exactly one session
  if (!commands) {
    conn.close(session::kCodeError, "no keys");
    unadmit_connection(in, link);
    return;
  }
  std::weak_ptr<Inner> weak_inner = inner;
  std::weak_ptr<Link> weak_link = link;
  std::function<void(wire::Signal)> send = [weak_inner, weak_link](wire::Signal signal) {
    auto host = weak_inner.lock();
    auto l = weak_link.lock();
    if (!host || !l) return;
    if (auto p = l->peer()) host->send_to_peer(*p, signal);
  };
  path::PathManager pm{in.cands_interval.value_or(path::kCandsInterval),
                       in.allow_loopback,
                       in.force_relay,
                       in.mux,
                       link->route,
                       in.candidates,
                       std::move(send),
                       std::move(*commands),
                       path_tx,
                       *keys};
  rt::detach(path::PathManager::run(std::move(pm), std::move(pm_stop_rx)));

  session::StartParams params{conn,
                              std::move(control.first),
                              std::move(control.second),
                              peer,
                              std::move(path_rx),
                              in.mux,
                              std::make_shared<rt::OnceText>(),
                              EndAction{weak_inner, weak_link, link->route, in.mux, std::move(pm_stop_tx),
                                        link->device, in.timing.route_linger},
                              in.video_budget.value_or(session::VideoBudget{})};
  auto started = session::Session::start(std::move(params));
  log::info(kLog, "session with {} open", link->device.short_id());
  in.emit(HostEvent{HostEvent::Session{started}});
  in.emit_status();
}


}  // namespace

rt::Task<> establish(std::shared_ptr<Inner> inner, std::shared_ptr<Link> link, quic::Connection conn) {
  Proved proved = co_await prove(conn, link->device, inner->timing);
  if (!proved.control) {
    fail(*inner, link, proved.failure);
    co_return;
  }
  start_session(inner, link, conn, std::move(*proved.control));
}

}  // namespace derurid::host
