// Hello admission: the signed hello's checks, the replay cache, the paired list or a pairing
// proof against the open window with the owner's approval, the welcome or reject, and the
// timers of a waiting request and of an admitted device that has not connected yet.
#include "link/src/host.h"
#include "link/src/log.h"

namespace derurid::host {

namespace {

constexpr std::string_view kLog = "derurid::host";

rt::Task<> approval_timer(std::weak_ptr<Inner> weak, wire::Nonce nonce, rt::Duration limit) {
  co_await rt::sleep(limit);
  auto inner = weak.lock();
  if (!inner) co_return;
  std::optional<PendingPair> ended;
  {
    auto s = inner->lock();
    if (s->pairing && s->pairing->pending && s->pairing->pending->nonce == nonce) {
      ended = std::move(s->pairing->pending);
      s->pairing->pending.reset();
      log::info(kLog, "pairing request timed out");
    }
    inner->drop_pending(std::move(ended), "pairing_timeout");
  }
  inner->emit_status();
}

rt::Task<> admission_timer(std::weak_ptr<Inner> weak, std::weak_ptr<Link> weak_link, rt::Duration limit) {
  co_await rt::sleep(limit);
  auto inner = weak.lock();
  auto link = weak_link.lock();
  if (!inner || !link) co_return;
  auto s = inner->lock();
  if (link->in_use.load()) co_return;
  if (std::find(s->links.begin(), s->links.end(), link) == s->links.end()) co_return;
  inner->remove_link(*s, link);
}

enum class Decision { Paired, Pairing, Refuse };

}  // namespace

void Inner::on_hello(const wire::PeerId& peer, const wire::Signal& signal) {
  const std::uint64_t now = now_ms();
  auto checked_or = wire::check_hello(identity.id(), signal, now);
  if (auto* e = std::get_if<wire::HelloError>(&checked_or)) {
    log::debug(kLog, "ignored a hello ({})", wire::hello_error_name(*e));
    kick_unaccepted(peer);
    return;
  }
  auto& hello = std::get<wire::CheckedHello>(checked_or);
  const identity::DeviceId& device = hello.id;

  auto s = lock();
  if (s->stopped) return;
  auto joined = s->joined.find(peer);
  if (joined == s->joined.end() || joined->second) return;
  if (s->pairing && s->pairing->pending && s->pairing->pending->peer == peer) return;

  // Who is this device: paired, pairing, or refused (and why).
  Decision decision = Decision::Refuse;
  std::string reason;
  if (s->paired.contains(device)) {
    decision = Decision::Paired;
  } else if (!hello.pair) {
    reason = "not_paired";
  } else if (!s->pairing) {
    reason = "pairing_closed";
  } else {
    const Pairing& w = *s->pairing;
    const bool open = Clock::now() < w.deadline;
    const bool contested = w.claimed && *w.claimed != device && (open || w.pending);
    bool claimer_active = false;
    if (w.claimed)
      for (const auto& l : s->links) claimer_active |= l->pairing && l->device == *w.claimed;
    auto expected = pairing::proof(w.secret, identity.id(), device);
    const bool valid = util::ct_eq(expected, *hello.pair);
    util::wipe(expected);
    if (!valid) {
      reason = open ? "bad_pairing" : "pairing_closed";
    } else if (contested) {
      reason = claimer_active ? "pairing_closed" : "pairing_contested";
    } else if (!open) {
      reason = "pairing_closed";
    } else {
      decision = Decision::Pairing;
    }
  }

  if (decision == Decision::Refuse) {
    log::info(kLog, "rejected device {} ({})", device.short_id(), reason);
    std::optional<Pairing> cancelled;
    std::optional<PendingPair> pending;
    if (reason == "pairing_contested") {
      log::warn(kLog, "device {} presented a pairing link another device had claimed: pairing cancelled",
                device.short_id());
      pending = std::move(s->pairing->pending);
      s->pairing.reset();
    }
    send_to_peer(peer, wire::reject(identity, device, reason, hello.nonce));
    (void)to_service.try_send(wire::kick(peer));
    if (reason == "pairing_contested") {
      drop_pending(std::move(pending), "pairing_contested");
      s.unlock();
      emit_status();
    }
    return;
  }

  // Replay cache of this device.
  auto& queue = s->replay[device];
  std::erase_if(queue, [now](const ReplayEntry& e) { return e.expiry_ms <= now; });
  for (const auto& e : queue)
    if (e.nonce == hello.nonce) {
      log::warn(kLog, "ignored a replayed hello");
      s.unlock();
      kick_unaccepted(peer);
      return;
    }
  if (queue.size() >= kReplayEntries) queue.pop_front();
  queue.push_back({hello.nonce, now + kReplayKeepMs});

  std::string name = wire::clean_name(hello.name);

  if (hello.resume) {
    std::shared_ptr<Link> found;
    for (auto it = s->links.rbegin(); it != s->links.rend() && !found; ++it) {
      if ((*it)->device != device) continue;
      auto conn = (*it)->conn();
      if (conn && !conn->end()) found = *it;
    }
    if (!found) {
      send_to_peer(peer, wire::reject(identity, device, "no_session", hello.nonce));
      (void)to_service.try_send(wire::kick(peer));
      return;
    }
    log::info(kLog, "device {} rejoined its session", device.short_id());
    found->set_peer(peer);
    mux->set_relay(found->route, std::optional<mux::PeerId>(peer));
    s->joined[peer] = true;
    (void)to_service.try_send(wire::admit(peer));
    send_to_peer(peer, wire::welcome(identity, device, this->name, hello.nonce));
    (void)found->path_tx.try_send(path::PathCmd::send_cands());
    return;
  }

  if (decision == Decision::Paired) {
    accept(*s, peer, device, std::move(name), false, hello.nonce);
    return;
  }

  s->pairing->claimed = device;
  if (auto_approve_pairing) {
    accept(*s, peer, device, std::move(name), true, hello.nonce);
    return;
  }
  std::optional<PendingPair> replaced = std::move(s->pairing->pending);
  s->pairing->pending = PendingPair{name, device, hello.nonce, peer};
  drop_pending(std::move(replaced), "pairing_closed");
  emit(HostEvent{HostEvent::PairRequest{{device.to_hex(), name}, pairing::pair_code(identity.id(), device)}});
  s.unlock();
  log::info(kLog, "device {} asks to pair: waiting for approval", device.short_id());
  rt::detach(approval_timer(weak_from_this(), hello.nonce, approval_timeout.value_or(kApprovalTimeout)));
}

void Inner::accept(State& s, const wire::PeerId& peer, const identity::DeviceId& device, std::string name,
                   bool pairing, const wire::Nonce& nonce) {
  const std::uint64_t n = s.route_counter++;
  auto route = mux::Route::make(mux::synthetic(n));
  mux->add_route(route);
  mux->set_relay(route, std::optional<mux::PeerId>(peer));
  auto link = std::make_shared<Link>(std::move(name), route, device, peer, pairing);
  s.links.push_back(link);
  s.joined[peer] = true;
  log::info(kLog, "welcomed device {}{}", device.short_id(), pairing ? " (pairing)" : "");
  (void)to_service.try_send(wire::admit(peer));
  send_to_peer(peer, wire::welcome(identity, device, this->name, nonce));
  rt::detach(admission_timer(weak_from_this(), link, timing.admission_limit));
}

}  // namespace derurid::host
