#include "link/src/gather.h"

#include <arpa/inet.h>

#include <algorithm>

#include "link/src/addr.h"
#include "link/src/log.h"
#include "link/src/stun.h"

namespace derurid::gather {

namespace {

constexpr std::string_view kLog = "derurid::gather";

class PortmapRouter : public Router {
 public:
  portmap::Outcome<portmap::Mapping> map(std::uint16_t port, portmap::Ipv4 local) override {
    return portmap::map(port, local);
  }
  portmap::Status renew(const portmap::Mapping& m) override { return m.renew(); }
  void remove(const portmap::Mapping& m) override { m.remove(); }
};

// Appends when not yet in the list and while the list has room.
void add(List& list, const std::optional<Addr>& a) {
  if (a && list.size() < kMaxCandidates && std::find(list.begin(), list.end(), *a) == list.end()) list.push_back(*a);
}

}  // namespace

std::shared_ptr<Router> real_router() { return std::make_shared<PortmapRouter>(); }

std::string to_text(const Addr& a) {
  if (a.address().is_v4()) return a.address().to_string() + ":" + std::to_string(a.port());
  auto v6 = a.address().to_v6();
  auto b = v6.to_bytes();
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  std::string s = "[" + std::string(buf);
  if (v6.scope_id() != 0) s += "%" + std::to_string(v6.scope_id());
  return s + "]:" + std::to_string(a.port());
}

std::string to_text(const List& l) {
  std::string s = "[";
  for (std::size_t i = 0; i < l.size(); ++i) s += (i ? ", " : "") + to_text(l[i]);
  return s + "]";
}

// ---- router mapping ---------------------------------------------------------------------

rt::Task<> PortMapping::remove() {
  renewed_at_.reset();
  auto m = std::exchange(mapping_, std::nullopt);
  if (!m) co_return;
  try {
    auto job = [router = router_, m = *m] { router->remove(m); };
    co_await rt::blocking(std::move(job));
  } catch (...) {
  }
}

rt::Task<std::optional<Addr>> PortMapping::refresh(std::uint16_t port, std::optional<portmap::Ipv4> local,
                                                   bool changed, Clock::time_point now) {
  if (!local) {
    co_await remove();
    co_return std::nullopt;
  }
  if (changed) co_await remove();
  if (mapping_) {
    const Addr external(mapping_->external_ip, mapping_->external_port);
    if (renewed_at_ && now - *renewed_at_ < kRenewAfter) co_return external;
    portmap::Status renewed = "panicked";
    try {
      auto job = [router = router_, m = *mapping_] { return router->renew(m); };
      renewed = co_await rt::blocking(std::move(job));
    } catch (...) {
    }
    if (!renewed) {
      renewed_at_ = now;
      co_return external;
    }
    co_await remove();  // a failed renewal: make a new mapping below
  }
  if (failed_for_ == local) co_return std::nullopt;
  auto made = portmap::Outcome<portmap::Mapping>::fail("panicked");
  try {
    auto job = [router = router_, port, ip = *local] { return std::optional(router->map(port, ip)); };
    auto r = co_await rt::blocking(std::move(job));
    made = std::move(*r);
  } catch (...) {
  }
  if (!made.ok()) {
    log::debug(kLog, "router forwarding not available: {}", made.error());
    failed_for_ = local;
    co_return std::nullopt;
  }
  const auto& m = made.value();
  if (portmap::is_private(m.external_ip)) {
    // A router behind another NAT: its mapping is no use to a peer on the internet.
    rt::detach([](std::shared_ptr<Router> router, portmap::Mapping m) -> rt::Task<> {
      try {
        auto job = [&] { router->remove(m); };
        co_await rt::blocking(std::move(job));
      } catch (...) {
      }
    }(router_, m));
    failed_for_ = local;
    co_return std::nullopt;
  }
  log::debug(kLog, "router forwarding via {}", m.via);
  mapping_ = m;
  renewed_at_ = now;
  co_return Addr(m.external_ip, m.external_port);
}

// ---- rounds -----------------------------------------------------------------------------

Gatherer::Gatherer(std::shared_ptr<mux::Mux> mux, Switches sw, Config cfg)
    : mux_(std::move(mux)),
      sw_(sw),
      cfg_(std::move(cfg)),
      tx_(rt::watch(List{}).first),
      ports_(cfg_.router ? cfg_.router : real_router()) {
  if (!cfg_.local_ips) cfg_.local_ips = [] { return addr::local_ips(); };
  if (!cfg_.now) cfg_.now = [] { return Clock::now(); };
  last_full_ = cfg_.now() - kFullRound;
}

rt::Task<std::optional<Addr>> Gatherer::stun_v4() {
  for (const auto& server : cfg_.stun_servers) {
    auto to = co_await stun::resolve(server, false);
    if (!to) continue;
    auto seen = co_await mux_->stun(*to);
    if (seen) co_return seen;
  }
  co_return std::nullopt;
}

rt::Task<std::optional<Addr>> Gatherer::stun_v6() {
  auto to = co_await stun::resolve(cfg_.stun_servers[1], true);
  if (!to) co_return std::nullopt;
  auto seen = co_await mux_->stun(*to);
  co_return seen;
}

rt::Task<bool> Gatherer::round() {
  const auto port = mux_->udp_port();
  if (!port) co_return false;
  auto now = cfg_.now();
  if (port != last_port_) {
    last_port_ = port;
    last_full_ = now - kFullRound;
  }
  LocalIps ips;
  if (!sw_.loopback_only) {
    try {
      auto job = cfg_.local_ips;
      ips = co_await rt::blocking(std::move(job));
    } catch (...) {
      ips = {};
    }
  }
  if (ips == last_ips_ && now - last_full_ < kFullRound) co_return true;
  const bool changed = last_ips_ && *last_ips_ != ips;
  last_ips_ = ips;
  last_full_ = now;

  List list;
  if (sw_.allow_loopback || sw_.loopback_only) add(list, Addr(boost::asio::ip::address_v4::loopback(), *port));
  if (!sw_.loopback_only) {
    if (ips.first) add(list, Addr(*ips.first, *port));
    if (ips.second) add(list, Addr(*ips.second, *port));
    auto v4 = co_await stun_v4();
    std::optional<Addr> v6;
    if (ips.second) v6 = co_await stun_v6();
    add(list, v4);
    add(list, v6);
    if (sw_.map_ports) {
      auto mapped = co_await ports_.refresh(*port, ips.first, changed, cfg_.now());
      add(list, mapped);
    }
  }
  log::debug(kLog, "candidates: {}", to_text(list));
  if (list != published_) {
    published_ = list;
    tx_.send(std::move(list));
  }
  co_return true;
}

rt::Task<> run(std::shared_ptr<Gatherer> g, rt::WatchReceiver<bool> stop, rt::Duration pause) {
  for (;;) {
    const bool go_on = co_await g->round();
    if (!go_on) break;
    // Any change of the stop flag, or its sender gone, ends the task. The wait marks
    // nothing seen, so a change that comes as the pause ends is found here all the same.
    if (!stop.has_changed() && !stop.closed()) co_await rt::timeout(pause, stop.ready());
    if (stop.has_changed() || stop.closed()) break;
  }
  co_await g->finish();
}

rt::WatchReceiver<List> spawn(std::shared_ptr<mux::Mux> mux, Switches sw, rt::WatchReceiver<bool> stop, Config cfg) {
  if (!mux->udp_port()) return rt::watch(List{}).second;  // the sender is gone: closed at once
  const auto pause = cfg.pause;
  auto g = std::make_shared<Gatherer>(std::move(mux), sw, std::move(cfg));
  auto rx = g->subscribe();
  rt::detach(run(std::move(g), std::move(stop), pause));
  return rx;
}

}  // namespace derurid::gather
