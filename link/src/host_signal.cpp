// The host's side of its room on the rendezvous service: authorizing, connecting, running the
// socket and reconnecting, and what joins, leaves, messages, relayed packets and the loss of
// the socket do to the host's state.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "link/src/host.h"
#include "link/src/log.h"

namespace derurid::host {

namespace {

constexpr std::string_view kLog = "derurid::host";
constexpr std::uint16_t kCloseReplaced = 4001;
constexpr std::uint16_t kStatusForbidden = 403;
constexpr std::uint16_t kStatusTooMany = 429;

bool is_true(const bool& b) { return b; }

using Opened = std::variant<signal::Socket, signal::ConnectError>;

// Opens the room's socket; nothing once `stop` is true (or its sender is gone) first.
rt::Task<std::optional<Opened>> connect_unless_stopped(rt::WatchReceiver<bool>& stop, boost::urls::url url,
                                                       std::string auth) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (rt::detail::boxed(signal::connect(std::move(url), auth)) || stop.wait_for(is_true));
  util::wipe(auth);
  if (r.index() == 0) co_return std::move(std::get<0>(r).value);
  co_return std::nullopt;
}

// True when `d` passed, false when `stop` came first.
rt::Task<bool> sleep_unless_stopped(rt::WatchReceiver<bool>& stop, rt::Duration d) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (rt::sleep(d) || stop.wait_for(is_true));
  co_return r.index() == 0;
}

rt::Task<> kick_if_silent(std::weak_ptr<Inner> weak, wire::PeerId peer, rt::Duration grace) {
  co_await rt::sleep(grace);
  auto inner = weak.lock();
  if (inner && inner->kick_unaccepted(peer)) log::debug(kLog, "kicked a joiner without an accepted hello");
}

}  // namespace

void Inner::send_to_peer(const wire::PeerId& peer, const wire::Signal& signal) {
  (void)to_service.try_send(wire::msg_to_peer(peer, signal.to_value()));
}

bool Inner::kick_unaccepted(const wire::PeerId& peer) {
  auto s = lock();
  auto it = s->joined.find(peer);
  if (it == s->joined.end() || it->second) return false;
  if (s->pairing && s->pairing->pending && s->pairing->pending->peer == peer) return false;
  (void)to_service.try_send(wire::kick(peer));
  return true;
}

void Inner::on_service_text(const std::string& text) {
  auto msg = wire::FromService::parse(text);
  if (!msg) {
    log::debug(kLog, "ignored an unknown service frame");
    return;
  }
  if (auto* join = msg->as<wire::Join>()) {
    auto peer = wire::parse_peer(join->peer);
    if (!peer) return;
    {
      auto s = lock();
      s->joined[*peer] = false;
    }
    rt::detach(kick_if_silent(weak_from_this(), *peer, timing.join_grace));
    return;
  }
  if (auto* leave = msg->as<wire::Leave>()) {
    auto peer = wire::parse_peer(leave->peer);
    if (peer) on_leave(*peer);
    return;
  }
  auto* m = msg->as<wire::Msg>();
  if (!m || !m->peer) return;  // "joined" (or a message without a sender)
  auto peer = wire::parse_peer(*m->peer);
  if (!peer) return;
  auto signal = wire::Signal::from_value(m->data);
  if (!signal) {
    kick_unaccepted(*peer);
    return;
  }
  if (signal->as<wire::Hello>()) {
    on_hello(*peer, *signal);
    return;
  }
  if (signal->as<wire::Cands>()) {
    std::shared_ptr<Link> link;
    {
      auto s = lock();
      for (const auto& l : s->links)
        if (l->peer() == *peer) {
          link = l;
          break;
        }
    }
    if (link) {
      (void)link->path_tx.try_send(path::PathCmd::from_peer(std::move(*signal)));
    } else {
      kick_unaccepted(*peer);
    }
    return;
  }
  kick_unaccepted(*peer);  // a welcome or a reject: only a host sends those
}

void Inner::unbind_links(State& s, const std::optional<wire::PeerId>& peer) {
  std::vector<std::shared_ptr<Link>> gone;
  for (const auto& link : s.links) {
    if (peer && link->peer() != *peer) continue;
    link->set_peer(std::nullopt);
    mux->set_relay(link->route, std::nullopt);
    if (!link->in_use.load()) gone.push_back(link);
  }
  for (const auto& link : gone) remove_link(s, link);
}

void Inner::on_leave(const wire::PeerId& peer) {
  auto s = lock();
  s->joined.erase(peer);
  if (s->pairing && s->pairing->pending && s->pairing->pending->peer == peer) {
    emit(HostEvent{HostEvent::PairRequestEnded{s->pairing->pending->device.to_hex()}});
    s->pairing->pending.reset();
  }
  unbind_links(*s, peer);
}

void Inner::on_socket_lost() {
  auto s = lock();
  s->service_connected = false;
  s->joined.clear();
  if (s->pairing && s->pairing->pending) {
    emit(HostEvent{HostEvent::PairRequestEnded{s->pairing->pending->device.to_hex()}});
    s->pairing->pending.reset();
  }
  unbind_links(*s, std::nullopt);
}

namespace {

// What the task does after one connected period.
enum class After { Retry, End };

// One connected period, from the opened socket to its end.
rt::Task<After> connected(std::shared_ptr<Inner> inner, signal::Socket socket, rt::WatchReceiver<bool>& stop,
                          rt::Receiver<std::string>& texts, rt::Receiver<mux::RelayPacket>& relay) {
  // What queued up while there was no socket belongs to that time.
  while (relay.try_recv()) {
  }
  while (texts.try_recv()) {
  }
  {
    auto s = inner->lock();
    s->service_connected = true;
    s->service_error.reset();
  }
  inner->emit_status();
  log::info(kLog, "connected to the service");

  Inner* self = inner.get();
  signal::TextHandler on_text = [self](std::string t) { self->on_service_text(t); };
  signal::BinaryHandler on_binary = [self](Bytes b) {
    if (b.size() < 4) return;
    mux::PeerId peer{b[0], b[1], b[2], b[3]};
    self->mux->deliver_relay(peer, ByteView(b).subspan(4));
  };
  auto end = co_await signal::run_socket(std::move(socket), stop, texts, relay, std::move(on_text),
                                         std::move(on_binary), inner->timing.pump);
  inner->on_socket_lost();
  if (end.kind == signal::PumpEnd::Kind::Closed && end.code == kCloseReplaced) {
    log::warn(kLog, "another host with this identity took the room: stopped");
    {
      auto s = inner->lock();
      s->service_error = "replaced";
    }
    inner->emit_status();
    co_return After::End;
  }
  if (end.kind == signal::PumpEnd::Kind::Stopped) co_return After::End;
  log::info(kLog, "lost the service socket ({})", signal::debug(end.code));
  inner->emit_status();
  co_return After::Retry;
}

// A refused or failed attempt; the fixed delay of a refused authorization, if it was one.
std::optional<rt::Duration> not_connected(Inner& inner, const signal::ConnectError& err) {
  auto* refused = std::get_if<signal::Refused>(&err);
  if (refused && refused->status == kStatusTooMany) {
    // Per-address limits: many hosts behind one carrier-grade NAT share an address.
    // Said as what it is, and shown in the status until the next connection; the attempts
    // back off like any other failure.
    if (refused->code == "rate_limited")
      log::warn(kLog, "the service refused: too many attempts ({})", refused->code);
    else
      log::warn(kLog, "the service refused: too many connections from this address ({})", refused->code);
    {
      auto s = inner.lock();
      s->service_error = refused->code.empty() ? std::string("too_many") : refused->code;
    }
    inner.emit_status();
    return std::nullopt;
  }
  if (!refused || refused->status != kStatusForbidden) {
    log::info(kLog, "couldn't reach the service: {}", signal::debug(err));
    return std::nullopt;
  }
  log::warn(kLog, "the service refused the host's signed authorization (is the clock right?)");
  {
    auto s = inner.lock();
    s->service_error = "forbidden";
  }
  inner.emit_status();
  return inner.timing.forbidden_retry;
}

}  // namespace

rt::Task<> signalling(std::shared_ptr<Inner> inner, rt::Receiver<mux::RelayPacket> relay,
                      rt::Receiver<std::string> texts) {
  const auto url = signal::socket_url(inner->service, inner->identity.id().room(), false);
  auto stop = inner->stop.subscribe();
  signal::Backoff backoff;

  for (;;) {
    if (stop.borrow()) break;
    std::string auth = inner->identity.host_auth(inner->now_ms() / 1000);
    auto opened = co_await connect_unless_stopped(stop, url, auth);
    util::wipe(auth);
    if (!opened) break;

    std::optional<rt::Duration> fixed_delay;
    if (auto* err = std::get_if<signal::ConnectError>(&*opened)) {
      fixed_delay = not_connected(*inner, *err);
    } else {
      backoff.reset();
      auto after = co_await connected(inner, std::move(std::get<signal::Socket>(*opened)), stop, texts, relay);
      if (after == After::End) break;
    }

    const rt::Duration delay = fixed_delay ? *fixed_delay : backoff.next();
    bool waited = co_await sleep_unless_stopped(stop, delay);
    if (!waited) break;
  }

  {
    auto s = inner->lock();
    s->service_connected = false;
  }
  inner->emit_status();
}

}  // namespace derurid::host
