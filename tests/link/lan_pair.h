#pragma once
// A host and a client in two network namespaces on one LAN (a veth pair, 10.69.0.1 and
// 10.69.0.2), each endpoint with its own socket, multiplexer, gathering task and path
// manager, joined by the test relay for the QUIC packets and by an in-process "service"
// for the candidate lists. The session starts on the relay, as it does for real.
#include <boost/asio/use_future.hpp>
#include <future>

#include "link/src/gather.h"
#include "link/src/path.h"
#include "link/src/session.h"
#include "tests/link/netns.h"
#include "tests/link/relayed_pair.h"

namespace derurid::test {

struct LanPair {
  Netns ns;
  vztest::TempDir dir;
  std::string a, b;  // host's and client's namespaces
  identity::Identity host_id = identity::Identity::generate();
  identity::Identity client_id = identity::Identity::generate();
  std::shared_ptr<mux::Mux> hmux, cmux;
  std::shared_ptr<mux::Route> hroute = mux::Route::make(mux::synthetic(1));
  std::shared_ptr<mux::Route> croute = mux::Route::make(mux::synthetic(1));
  std::shared_ptr<quic::Endpoint> host_ep, client_ep;
  std::shared_ptr<TestRelay> relay_state = std::make_shared<TestRelay>();
  TestRelay& relay = *relay_state;
  session::Session host, client;
  rt::Receiver<session::SessionEvent> hev, cev;
  std::optional<rt::WatchSender<bool>> stop;
  bool started = false;

  // Why it cannot run here; empty when it can.
  std::string setup() {
    if (auto why = Netns::unavailable(); !why.empty()) return why;
    if (!vztest::haveProgram("nft") && !vztest::haveProgram("/usr/sbin/nft")) return "nftables (nft) is not installed";
    a = ns.make("a");
    b = ns.make("b");
    if (a.empty() || b.empty()) return "network namespaces cannot be made here";
    if (!ns.veth(a, ns.ifname("a0"), "10.69.0.1/24", b, ns.ifname("b0"), "10.69.0.2/24")) return "no veth pair";
    // A default route, as any computer has: the local address is looked up towards it.
    if (!shell_ok({"ip", "-n", a, "route", "add", "default", "dev", ns.ifname("a0")}) ||
        !shell_ok({"ip", "-n", b, "route", "add", "default", "dev", ns.ifname("b0")}))
      return "no default route";
    auto hs = in_netns(a, [] { return addr::dual_stack_socket(); });
    auto cs = in_netns(b, [] { return addr::dual_stack_socket(); });
    auto [htx, hrx] = rt::channel<mux::RelayPacket>(mux::kRelayQueue);
    auto [ctx, crx] = rt::channel<mux::RelayPacket>(mux::kRelayQueue);
    hmux = mux::Mux::create(std::move(hs.value()), htx).value();
    cmux = mux::Mux::create(std::move(cs.value()), ctx).value();
    hmux->add_route(hroute);
    hmux->set_relay(hroute, std::optional<mux::PeerId>(RelayedPair::kPeer));
    cmux->add_route(croute);
    cmux->set_relay(croute, std::optional<mux::PeerId>());
    rt::detach(relay_pump(relay_state, std::move(hrx), cmux, true, RelayedPair::kPeer, 1));
    rt::detach(relay_pump(relay_state, std::move(crx), hmux, false, RelayedPair::kPeer, 2));
    host_ep = quic::Endpoint::create(hmux, tls::endpoint_config(), tls::server_config(host_id, std::nullopt).value()).value();
    client_ep = quic::Endpoint::create(cmux, tls::endpoint_config(), nullptr).value();
    return {};
  }

  // Connects over the relay and starts both sessions with their path managers.
  bool start(std::chrono::steady_clock::duration cands_interval) {
    auto cc = client_ep->connect(croute->address(), tls::client_config(client_id, host_id.id()).value(), "vuzorud").value();
    auto in = run(host_ep->accept());
    if (!in) return false;
    auto hc = in->accept(tls::server_config(host_id, client_id.id()).value()).value();
    if (run(cc.established()) || run(hc.established())) return false;
    auto ctl = run(session::open_control_stream(cc));
    auto hctl = run(session::accept_control_stream(hc));
    auto hkeys = path::SessionKeys::export_from(hc, true), ckeys = path::SessionKeys::export_from(cc, false);
    if (!ctl || !hctl || !hkeys || !ckeys) return false;

    auto [stop_tx, stop_rx] = rt::watch(false);
    stop.emplace(std::move(stop_tx));
    auto [hpath_tx, hpath_rx] = rt::watch(PathKind::Relay);
    auto [cpath_tx, cpath_rx] = rt::watch(PathKind::Relay);
    auto [hcmd_tx, hcmd_rx] = rt::channel<path::PathCmd>(path::kCommandQueue);
    auto [ccmd_tx, ccmd_rx] = rt::channel<path::PathCmd>(path::kCommandQueue);
    // Each side's candidate lists reach the other's manager, as the service would carry them.
    auto to_client = [tx = ccmd_tx](wire::Signal s) mutable { tx.try_send(path::PathCmd::from_peer(std::move(s))); };
    auto to_host = [tx = hcmd_tx](wire::Signal s) mutable { tx.try_send(path::PathCmd::from_peer(std::move(s))); };
    auto gather_stop = stop_rx;
    auto gathered = [&gather_stop](std::shared_ptr<mux::Mux> m, std::string in_ns) {
      gather::Config cfg{{"none", "none"}, 5s, [in_ns] { return in_netns(in_ns, addr::local_ips); }};
      return gather::spawn(std::move(m), {}, gather_stop, cfg);
    };
    rt::detach(path::PathManager::run({cands_interval, false, false, hmux, hroute, gathered(hmux, a), to_client,
                                       std::move(hcmd_rx), std::move(hpath_tx), *hkeys},
                                      stop_rx));
    rt::detach(path::PathManager::run({cands_interval, false, false, cmux, croute, gathered(cmux, b), to_host,
                                       std::move(ccmd_rx), std::move(cpath_tx), *ckeys},
                                      stop_rx));
    host = session::Session::start({hc, hctl->first, hctl->second, {client_id.id().to_hex(), "c"}, hpath_rx, hmux,
                                    nullptr, nullptr, session::VideoBudget{}});
    client = session::Session::start({cc, ctl->first, ctl->second, {host_id.id().to_hex(), "h"}, cpath_rx, cmux,
                                      nullptr, nullptr, std::nullopt});
    hev = std::move(*host.take_events());
    cev = std::move(*client.take_events());
    started = true;
    return true;
  }

  // Drops every UDP datagram on the LAN (the relay is not on it).
  bool cut(bool on) {
    if (!on) return Netns::exec(a, {"nft", "delete", "table", "inet", "cut"});
    return ns.nft(a,
                  "table inet cut {\n chain in { type filter hook input priority 0; meta l4proto udp drop; }\n"
                  " chain out { type filter hook output priority 0; meta l4proto udp drop; }\n}\n",
                  dir.path().string());
  }

  // The next path change of a session, within `limit`.
  static std::optional<PathKind> next_path(rt::Receiver<session::SessionEvent>& rx, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto e = run(rt::timeout(std::chrono::duration_cast<rt::Duration>(until - std::chrono::steady_clock::now()), rx.recv()));
      if (!e || !*e) return std::nullopt;
      if ((*e)->kind == session::SessionEvent::Kind::Path) return (*e)->path;
      if ((*e)->kind == session::SessionEvent::Kind::Closed) return std::nullopt;
    }
    return std::nullopt;
  }
  // Waits for a session to reach `want`.
  static bool reach(rt::Receiver<session::SessionEvent>& rx, PathKind want, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now());
      if (left <= 0s) return false;
      auto p = next_path(rx, left);
      if (!p) return false;
      if (*p == want) return true;
    }
  }

  ~LanPair() {
    if (stop) stop->send(true);
    if (started) {
      host.close();
      client.close();
    }
    if (hmux) hmux->close();
    if (cmux) cmux->close();
  }
};

}  // namespace derurid::test
