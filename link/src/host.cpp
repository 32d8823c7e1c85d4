// The host's shared state and the operations the link bridge calls: the pairing window,
// approving and denying, the paired list, the status and shutting down.
#include "link/src/host.h"


#include "link/src/log.h"

namespace derurid::host {

namespace {

constexpr std::string_view kLog = "derurid::host";

rt::Task<> close_window_at_deadline(std::weak_ptr<Inner> weak, std::uint64_t generation, rt::Duration length) {
  co_await rt::sleep(length);
  auto inner = weak.lock();
  if (!inner) co_return;
  {
    auto s = inner->lock();
    if (s->pairing_generation == generation && s->pairing && !s->pairing->pending) s->pairing.reset();
  }
  inner->emit_status();
}

rt::Task<> stop_later(std::shared_ptr<Inner> inner) {
  co_await rt::sleep(inner->timing.stop_delay);
  if (inner->stop.receiver_count() > 0) inner->stop.send(true);
  inner->mux->close();
  log::info(kLog, "host stopped");
}

}  // namespace

// --- links ---------------------------------------------------------------------------------------

Link::Link(std::string name, std::shared_ptr<mux::Route> route, identity::DeviceId device, wire::PeerId peer,
           bool pairing)
    : Link(std::move(name), std::move(route), device, peer, pairing, rt::channel<path::PathCmd>(path::kCommandQueue)) {}

Link::Link(std::string name, std::shared_ptr<mux::Route> route, identity::DeviceId device, wire::PeerId peer,
           bool pairing, std::pair<rt::Sender<path::PathCmd>, rt::Receiver<path::PathCmd>> channel)
    : name(std::move(name)),
      route(std::move(route)),
      path_tx(std::move(channel.first)),
      device(device),
      pairing(pairing),
      peer_(peer),
      path_rx_(std::move(channel.second)) {}

std::optional<wire::PeerId> Link::peer() const {
  std::lock_guard lk(peer_mu_);
  return peer_;
}

void Link::set_peer(std::optional<wire::PeerId> p) {
  std::lock_guard lk(peer_mu_);
  peer_ = p;
}

std::optional<rt::Receiver<path::PathCmd>> Link::take_path_rx() {
  std::lock_guard lk(path_mu_);
  return std::exchange(path_rx_, std::nullopt);
}

std::optional<quic::Connection> Link::conn() const {
  std::lock_guard lk(conn_mu_);
  return conn_;
}

void Link::set_conn(std::optional<quic::Connection> c) {
  std::lock_guard lk(conn_mu_);
  conn_ = std::move(c);
}

void Link::close_conn(std::uint64_t code, std::string_view reason) {
  std::lock_guard lk(conn_mu_);
  if (conn_) conn_->close(code, reason);
}

// --- shared operations ---------------------------------------------------------------------------

std::uint64_t Inner::now_ms() const { return timing.wall_ms ? timing.wall_ms() : util::now_ms(); }

HostStatus Inner::status_of(const State& s) const {
  HostStatus st;
  st.service_connected = s.service_connected;
  st.pairing_open = s.pairing && Clock::now() < s.pairing->deadline;
  st.sessions = s.sessions;
  st.service_error = s.service_error;
  return st;
}

void Inner::emit_status() {
  auto s = lock();
  HostStatus now = status_of(*s);
  if (s->last_status && *s->last_status == now) return;
  s->last_status = now;
  emit(HostEvent{HostEvent::Status{std::move(now)}});
}

void Inner::remove_link(State& s, const std::shared_ptr<Link>& link) {
  std::erase(s.links, link);
  mux->remove_route(link->route);
}

void Inner::drop_pending(std::optional<PendingPair> pending, std::string_view reason) {
  if (!pending) return;
  emit(HostEvent{HostEvent::PairRequestEnded{pending->device.to_hex()}});
  send_to_peer(pending->peer, wire::reject(identity, pending->device, reason, pending->nonce));
  (void)to_service.try_send(wire::kick(pending->peer));
}

std::unordered_map<identity::DeviceId, std::string> parse_paired(const std::vector<PairedDevice>& devices) {
  std::unordered_map<identity::DeviceId, std::string> out;
  for (const auto& d : devices) {
    auto id = identity::DeviceId::parse(d.device_id);
    if (!id) {
      log::warn(kLog, "ignored a paired device with a malformed id");
      continue;
    }
    out[*id] = d.name;
  }
  return out;
}

// --- operations of the link bridge ---------------------------------------------------------------

std::string HostNode::begin_pairing() {
  auto& in = *inner_;
  auto secret = util::random<16>();
  const auto tag_bytes = util::random<8>();
  std::uint64_t generation = 0;
  for (auto b : tag_bytes) generation = generation << 8 | b;
  const rt::Duration length = in.pairing_window.value_or(kPairingWindow);

  std::optional<PendingPair> replaced;
  {
    auto s = in.lock();
    if (s->pairing) replaced = std::move(s->pairing->pending);
    s->pairing.reset();
    s->pairing.emplace(Clock::now() + length, secret);
    s->pairing_generation = generation;
  }
  in.drop_pending(std::move(replaced), "pairing_closed");
  rt::detach(close_window_at_deadline(inner_, generation, length));
  in.emit_status();

  pairing::PairLink link;
  link.host_id = in.identity.id();
  link.service_url = in.service_url;
  link.host_name = in.name;
  link.secret = secret;
  util::wipe(secret);
  return link.to_link();
}

void HostNode::cancel_pairing() {
  auto& in = *inner_;
  std::optional<PendingPair> pending;
  {
    auto s = in.lock();
    if (s->pairing) pending = std::move(s->pairing->pending);
    s->pairing.reset();
  }
  in.drop_pending(std::move(pending), "pairing_closed");
  in.emit_status();
}

void HostNode::approve_pairing(std::string_view device_id) {
  auto id = identity::DeviceId::parse(device_id);
  if (!id) return;
  auto& in = *inner_;
  auto s = in.lock();
  if (!s->pairing || !s->pairing->pending || s->pairing->pending->device != *id) return;
  PendingPair p = std::move(*s->pairing->pending);
  s->pairing->pending.reset();
  if (!s->joined.contains(p.peer)) return;  // the device left: nothing to answer
  log::info(kLog, "pairing with {} approved", p.device.short_id());
  in.accept(*s, p.peer, p.device, std::move(p.name), true, p.nonce);
}

void HostNode::deny_pairing(std::string_view device_id) {
  auto id = identity::DeviceId::parse(device_id);
  if (!id) return;
  auto& in = *inner_;
  std::optional<PendingPair> pending;
  {
    auto s = in.lock();
    if (!s->pairing || !s->pairing->pending || s->pairing->pending->device != *id) return;
    pending = std::move(s->pairing->pending);
    s->pairing.reset();  // the link is used up
  }
  log::info(kLog, "pairing with {} denied", id->short_id());
  in.drop_pending(std::move(pending), "pairing_denied");
  in.emit_status();
}

void HostNode::set_paired(const std::vector<PairedDevice>& devices) {
  auto map = parse_paired(devices);
  auto s = inner_->lock();
  for (const auto& link : s->links)
    if (!map.contains(link->device)) link->close_conn(session::kCodeNotPaired, "no longer paired");
  s->paired = std::move(map);
}

void HostNode::set_keep_older_sessions(bool keep) { inner_->keep_older_sessions.store(keep); }

HostStatus HostNode::status() {
  auto s = inner_->lock();
  return inner_->status_of(*s);
}

void HostNode::shutdown() {
  auto& in = *inner_;
  {
    auto s = in.lock();
    if (s->stopped) return;
    s->stopped = true;
    s->pairing.reset();  // a pending request gets no reply
    for (const auto& link : s->links) link->close_conn(session::kCodeHostShutdown, "host shut down");
  }
  in.endpoint->close(session::kCodeHostShutdown, "host shut down");
  rt::detach(stop_later(inner_));
}

}  // namespace derurid::host
