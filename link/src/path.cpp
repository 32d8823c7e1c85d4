#include "link/src/path.h"

#include <arpa/inet.h>

#include <algorithm>

#include "link/src/addr.h"
#include "link/src/labels.h"
#include "link/src/log.h"

namespace derurid::path {

probe::KeyId probe_id(const probe::Key& key) {
  auto mac = util::hmac_sha256(key, {as_bytes(labels::kProbeId)});
  probe::KeyId id{};
  std::copy_n(mac.begin(), 4, id.begin());
  return id;
}

SessionKeys SessionKeys::from_material(ByteView m, bool is_host) {
  probe::Key client{}, host{};
  SessionKeys k;
  std::copy_n(m.begin(), 32, client.begin());
  std::copy_n(m.begin() + 32, 32, host.begin());
  std::copy_n(m.begin() + 64, 32, k.cands_key.begin());
  k.own_role = is_host ? 1 : 0;
  k.peer_role = is_host ? 0 : 1;
  k.own_key = is_host ? host : client;
  k.peer_key = is_host ? client : host;
  k.own_id = probe_id(k.own_key);
  k.peer_id = probe_id(k.peer_key);
  util::wipe(client);
  util::wipe(host);
  return k;
}

std::optional<SessionKeys> SessionKeys::export_from(const quic::Connection& conn, bool is_host) {
  auto m = conn.export_keying_material(labels::kPathKeys, 96);
  if (!m || m->size() != 96) return std::nullopt;
  auto k = from_material(*m, is_host);
  util::wipe(*m);
  return k;
}

SessionKeys::~SessionKeys() {
  util::wipe(own_key);
  util::wipe(peer_key);
  util::wipe(cands_key);
}

// ---- the rules --------------------------------------------------------------------------

namespace {
constexpr std::string_view kLog = "derurid::path";

const char* kind_name(PathKind k) {
  switch (k) {
    case PathKind::DirectLocal: return "DirectLocal";
    case PathKind::DirectIpv6: return "DirectIpv6";
    case PathKind::DirectInternet: return "DirectInternet";
    case PathKind::Loopback: return "Loopback";
    case PathKind::Relay: return "Relay";
  }
  return "Relay";
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}
}  // namespace

int rank(PathKind k) {
  switch (k) {
    case PathKind::Loopback: return 0;
    case PathKind::DirectLocal: return 1;
    case PathKind::DirectIpv6: return 2;
    case PathKind::DirectInternet: return 3;
    case PathKind::Relay: return 9;
  }
  return 9;
}

std::optional<Addr> parse_addr(std::string_view t) {
  if (!t.empty() && t.front() == '[') {
    auto close = t.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    std::string inner(t.substr(1, close - 1));
    std::uint32_t scope = 0;
    if (auto pct = inner.find('%'); pct != std::string::npos) {
      auto digits = std::string_view(inner).substr(pct + 1);
      if (digits.empty() || digits.size() > 10) return std::nullopt;
      std::uint64_t v = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (v > 0xFFFFFFFFu) return std::nullopt;
      scope = static_cast<std::uint32_t>(v);
      inner.resize(pct);
    }
    boost::asio::ip::address_v6::bytes_type b{};
    if (::inet_pton(AF_INET6, inner.c_str(), b.data()) != 1) return std::nullopt;
    auto port = parse_port(t.substr(close + 2));
    if (!port) return std::nullopt;
    return Addr(boost::asio::ip::address_v6(b, scope), *port);
  }
  auto colon = t.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(t.substr(0, colon));
  in_addr a4{};
  if (host.find(':') != std::string::npos || ::inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::nullopt;
  auto port = parse_port(t.substr(colon + 1));
  if (!port) return std::nullopt;
  return Addr(boost::asio::ip::address_v4(ntohl(a4.s_addr)), *port);
}

Rules::Rules(SessionKeys keys, bool allow_loopback, Clock::duration cands_interval, Instant now)
    : keys_(std::move(keys)), allow_loopback_(allow_loopback) {
  st_.probe_until = now;
  st_.next_heartbeat = now;
  st_.cands_interval = cands_interval;
  st_.next_cands = now + cands_interval;
}

void Rules::send_cands(Instant now) {
  std::vector<std::string> texts;
  texts.reserve(gathered_.size());
  for (const auto& a : gathered_) texts.push_back(gather::to_text(a));
  st_.round += 1;
  actions_.push_back(act::SendSignal{wire::cands(keys_.cands_key, keys_.own_role, st_.round, texts)});
  st_.last_sent = now;
  st_.probe_until = now + kProbeWindow;
  st_.next_cands = now + st_.cands_interval;
}

void Rules::on_cands(const wire::Signal& signal, Instant now) {
  auto checked = wire::check_cands(keys_.cands_key, keys_.peer_role, signal);
  if (!checked) {
    log::debug(kLog, "ignored a cands without a valid MAC");
    return;
  }
  const auto& [round, list] = *checked;
  if (st_.last_round && round <= *st_.last_round) return;
  st_.last_round = round;
  std::vector<Addr> fresh;
  for (const auto& text : list) {
    auto a = parse_addr(text);
    if (a && addr::is_probe_target(*a, allow_loopback_) && std::find(fresh.begin(), fresh.end(), *a) == fresh.end())
      fresh.push_back(*a);
  }
  for (const auto& old : st_.peers) {
    if (fresh.size() > kMaxPeers - 1) break;
    if (std::find(fresh.begin(), fresh.end(), old) == fresh.end()) fresh.push_back(old);
  }
  st_.peers = std::move(fresh);
  st_.probe_until = now + kProbeWindow;
  if ((!st_.last_sent || now - *st_.last_sent >= kReplyGap) && !gathered_.empty()) send_cands(now);
  on_tick(now);
}

void Rules::ping(const Addr& to, Instant now) {
  st_.probe_seq += 1;
  st_.in_flight[st_.probe_seq] = {to, now};
  actions_.push_back(act::SendProbe{to, probe::build(keys_.own_id, keys_.own_key, probe::kRequest, st_.probe_seq)});
}

void Rules::on_tick(Instant now) {
  std::erase_if(st_.in_flight, [&](const auto& e) { return now - e.second.second >= kForgetAfter; });
  if (now < st_.probe_until)
    for (const auto& p : std::vector<Addr>(st_.peers))
      if (p != st_.current) ping(p, now);
  if (!st_.current) {
    if (now >= st_.next_cands && !gathered_.empty()) send_cands(now);
    return;
  }
  const Addr cur = *st_.current;
  auto h = st_.heard.find(cur);
  const auto silence = h == st_.heard.end() ? Clock::duration::zero() : now - h->second;
  if (silence > kDropAfter) {
    log::info(kLog, "direct path to {} went silent: back to the relay", gather::to_text(cur));
    st_.current.reset();
    st_.suspect = false;
    st_.heard.erase(cur);
    actions_.push_back(act::SetDirect{std::nullopt});
    actions_.push_back(act::Publish{PathKind::Relay});
    send_cands(now);
  } else if (silence <= kSuspectAfter) {
    if (now < st_.next_heartbeat) return;
    st_.next_heartbeat = now + kHeartbeat;
    ping(cur, now);
  } else {
    if (!st_.suspect) {
      log::debug(kLog, "direct path to {} missed its heartbeats: relay too", gather::to_text(cur));
      st_.suspect = true;
      actions_.push_back(act::SetSuspect{true});
    }
    ping(cur, now);
  }
}

void Rules::on_probe(const Addr& from, ByteView packet, Instant now) {
  auto p = probe::check(packet, keys_.peer_id, keys_.peer_key);
  if (!p || !addr::is_probe_target(from, allow_loopback_)) return;
  if (p->kind == probe::kRequest) {
    const std::uint64_t seq = p->sequence;
    if (seq == 0) return;
    if (seq > st_.replay_top) {
      const std::uint64_t shift = seq - st_.replay_top;
      st_.replay_bits = shift >= 128 ? 0 : st_.replay_bits << shift;
      st_.replay_bits |= 1;
      st_.replay_top = seq;
    } else {
      const std::uint64_t back = st_.replay_top - seq;
      if (back >= 128) return;
      const auto bit = static_cast<unsigned __int128>(1) << back;
      if (st_.replay_bits & bit) return;
      st_.replay_bits |= bit;
    }
    actions_.push_back(act::SendProbe{from, probe::build(keys_.own_id, keys_.own_key, probe::kAnswer, seq)});
    if (std::find(st_.peers.begin(), st_.peers.end(), from) != st_.peers.end()) return;
    if (st_.peers.size() >= kMaxPeers) {
      auto victim = std::find_if(st_.peers.begin(), st_.peers.end(), [&](const Addr& a) { return a != st_.current; });
      if (victim != st_.peers.end()) st_.peers.erase(victim);
    }
    st_.peers.push_back(from);
    ping(from, now);
    st_.probe_until = std::max(st_.probe_until, now + kNewSourceWindow);
    return;
  }
  // An answer.
  auto it = st_.in_flight.find(p->sequence);
  if (it == st_.in_flight.end() || it->second.first != from) return;
  const Instant asked = it->second.second;
  st_.in_flight.erase(it);
  st_.heard[from] = now;
  actions_.push_back(act::AllowDirect{from});
  if (st_.suspect && st_.current == from) {
    st_.suspect = false;
    actions_.push_back(act::SetSuspect{false});
  }
  bool switch_to;
  if (!st_.current)
    switch_to = true;
  else if (*st_.current == from)
    switch_to = false;
  else if (st_.suspect)
    switch_to = true;
  else
    switch_to = rank(addr::path_kind(from)) < rank(addr::path_kind(*st_.current));
  if (!switch_to) return;
  const PathKind kind = addr::path_kind(from);
  log::info(kLog, "direct path to {} ({}), probe round trip {} ms", gather::to_text(from), kind_name(kind),
            std::chrono::duration_cast<std::chrono::milliseconds>(now - asked).count());
  st_.current = from;
  st_.suspect = false;
  st_.next_heartbeat = now + kHeartbeat;
  actions_.push_back(act::SetDirect{from});
  actions_.push_back(act::Publish{kind});
}

// ---- the task -----------------------------------------------------------------------------

namespace {

// Carries out the rules' actions.
void apply(PathManager& pm, Rules& rules) {
  for (auto& a : rules.take_actions()) {
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, act::SendSignal>) {
            if (pm.send) pm.send(std::move(x.signal));
          } else if constexpr (std::is_same_v<T, act::SendProbe>) {
            pm.mux->send_direct(x.to, x.bytes);
          } else if constexpr (std::is_same_v<T, act::SetDirect>) {
            pm.mux->set_direct(pm.route, x.to);
          } else if constexpr (std::is_same_v<T, act::SetSuspect>) {
            pm.mux->set_suspect(pm.route, x.on);
          } else if constexpr (std::is_same_v<T, act::AllowDirect>) {
            pm.mux->allow_direct(pm.route, x.from);
          } else {
            pm.path.send(x.kind);
          }
        },
        a);
  }
}

// A change of the stop flag that ends the task: a change to true, or its sender gone. A
// change to false is marked seen.
bool stop_ends(rt::WatchReceiver<bool>& stop) {
  if (stop.closed()) return true;
  return stop.borrow_and_update();
}

}  // namespace

// Each wait takes nothing from the sources: after it the task looks at them itself, starting
// at a random one, and handles the first that has something. So an event that comes in the
// same instant as another stays where it is until the next look.
rt::Task<> PathManager::run(PathManager pm, rt::WatchReceiver<bool> stop) {
  if (pm.force_relay) {
    for (;;) {
      const std::size_t first = rt::first_to_look(2);
      bool handled = false;
      for (std::size_t k = 0; k < 2 && !handled; ++k) {
        if ((first + k) % 2 == 0) {
          if (stop.has_changed() || stop.closed()) {
            if (stop_ends(stop)) co_return;
            handled = true;
          }
        } else if (auto cmd = pm.commands.try_recv()) {
          handled = true;  // dropped unread
        } else if (pm.commands.ended()) {
          co_return;  // every command sender gone
        }
      }
      if (!handled) co_await rt::first_of(stop.ready(), pm.commands.ready());
    }
  }

  auto [probe_tx, probe_rx] = rt::channel<mux::ProbeIn>(kProbeQueue);
  pm.mux->set_probes(pm.route, pm.keys.peer_id, std::move(probe_tx));
  Rules rules(pm.keys, pm.allow_loopback, pm.cands_interval, Clock::now());
  rules.set_gathered(pm.candidates.borrow_and_update());
  Instant next_tick = Clock::now();
  bool gathering = true;
  bool probes_open = true;
  if (!rules.gathered().empty()) rules.send_cands(Clock::now());
  apply(pm, rules);

  enum Source : std::size_t { kStop, kTickDue, kCommand, kProbe, kGathered, kSources };
  for (;;) {
    const std::size_t first = rt::first_to_look(kSources);
    bool handled = false;
    for (std::size_t k = 0; k < kSources && !handled; ++k) {
      const Instant now = Clock::now();
      switch ((first + k) % kSources) {
        case kStop:
          if (stop.has_changed() || stop.closed()) {
            if (stop_ends(stop)) co_return;
            handled = true;
          }
          break;
        case kTickDue:
          if (now >= next_tick) {
            // Missed ticks are skipped, not caught up.
            next_tick += kTick;
            if (next_tick <= now) next_tick = now + kTick;
            rules.set_gathered(pm.candidates.borrow());
            rules.on_tick(now);
            handled = true;
          }
          break;
        case kCommand:
          if (auto cmd = pm.commands.try_recv()) {
            rules.set_gathered(pm.candidates.borrow());
            if (cmd->cands)
              rules.on_cands(*cmd->cands, now);
            else
              rules.send_cands(now);
            handled = true;
          } else if (pm.commands.ended()) {
            co_return;  // every command sender gone
          }
          break;
        case kProbe:
          if (!probes_open) break;
          if (auto in = probe_rx.try_recv()) {
            rules.on_probe(in->from, in->bytes, now);
            handled = true;
          } else if (probe_rx.ended()) {
            probes_open = false;
          }
          break;
        case kGathered:
          if (!gathering) break;
          if (pm.candidates.has_changed()) {
            rules.set_gathered(pm.candidates.borrow_and_update());
            rules.send_cands(now);
            handled = true;
          } else if (pm.candidates.closed()) {
            gathering = false;  // gathering has ended
          }
          break;
      }
    }
    if (handled) {
      apply(pm, rules);
      continue;
    }
    auto probe_ready = probes_open ? probe_rx.ready() : rt::forever();
    auto gathered_ready = gathering ? pm.candidates.ready() : rt::forever();
    co_await rt::first_of(stop.ready(), rt::sleep_until(next_tick), pm.commands.ready(), std::move(probe_ready),
                          std::move(gathered_ready));
  }
}

}  // namespace derurid::path
