// A host played by the test with the library's own pieces, on the real service: its room
// socket and pump, hello checks with a scripted answer, a multiplexer and QUIC endpoint
// that take the client's QUIC packets from the relay, and a session (with a path manager
// when asked) for each connection it accepts. Everything it sees is recorded.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "link/src/addr.h"
#include "link/src/gather.h"
#include "link/src/path.h"
#include "link/src/session.h"
#include "link/src/signal.h"
#include "link/src/tls.h"
#include "link/src/wire.h"
#include "tests/service/Run.h"
#include "tests/service/ServiceProcess.h"

namespace vztest {

using namespace std::chrono_literals;

class ScriptedHost {
 public:
  struct State {
    derurid::identity::Identity id = derurid::identity::Identity::generate();
    // The script: the reject reason for a hello (nothing: welcome it), silence, the QUIC side.
    std::function<std::optional<std::string>(const derurid::wire::CheckedHello&)> reject;
    std::atomic<bool> silent{false};
    std::atomic<bool> drop_relay{false};
    std::optional<derurid::identity::Identity> quic_identity;  // presents this certificate instead
    std::optional<derurid::identity::DeviceId> expect_client;  // accepts this client instead
    bool path_manager = false;                                  // probe for a direct path (loopback)
    std::string name = "Office";

    std::mutex mu;
    std::vector<derurid::wire::CheckedHello> hellos;
    std::vector<derurid::wire::Signal> cands;  // candidate lists from the client
    std::vector<std::string> leaves;           // peers that left the room
    std::vector<derurid::session::Session> sessions;
    std::optional<derurid::wire::PeerId> peer;  // the welcomed client's current socket

    derurid::rt::Sender<std::string> texts_tx;
    derurid::rt::Receiver<std::string> texts_rx;
    derurid::rt::Receiver<derurid::mux::RelayPacket> relay_rx;
    std::shared_ptr<derurid::mux::Mux> mux;
    std::shared_ptr<derurid::mux::Route> route = derurid::mux::Route::make(derurid::mux::synthetic(1));
    std::shared_ptr<derurid::quic::Endpoint> endpoint;
    std::optional<derurid::rt::Sender<derurid::path::PathCmd>> path_cmds;
    std::pair<derurid::rt::WatchSender<bool>, derurid::rt::WatchReceiver<bool>> stop = derurid::rt::watch(false);
    std::pair<derurid::rt::WatchSender<bool>, derurid::rt::WatchReceiver<bool>> pump_stop = derurid::rt::watch(false);

    void say(const std::string& text) { texts_tx.try_send(text); }
  };

  std::shared_ptr<State> st = std::make_shared<State>();

  const derurid::identity::DeviceId& id() const { return st->id.id(); }

  void start(const ServiceProcess& svc) {
    using namespace derurid;
    auto [ttx, trx] = rt::unbounded<std::string>();
    st->texts_tx = ttx;
    st->texts_rx = std::move(trx);
    auto [rtx, rrx] = rt::channel<mux::RelayPacket>(mux::kRelayQueue);
    st->relay_rx = std::move(rrx);
    auto sock = st->path_manager ? std::optional(addr::dual_stack_socket().value()) : std::nullopt;
    st->mux = mux::Mux::create(std::move(sock), rtx).value();
    st->mux->add_route(st->route);
    const identity::Identity& cert = st->quic_identity ? *st->quic_identity : st->id;
    st->endpoint = quic::Endpoint::create(st->mux, tls::endpoint_config(), tls::server_config(cert, std::nullopt).value()).value();
    rt::detach(accept_loop(st));

    auto url = signal::socket_url(signal::check_service_url(svc.base_url()).value(), id().room(), false);
    auto opened = std::make_shared<std::promise<bool>>();
    auto ready = opened->get_future();
    pump_ = boost::asio::co_spawn(rt::make_strand(), pump(st, url, opened), boost::asio::use_future);
    ASSERT_EQ(ready.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(ready.get()) << "the scripted host could not take its room";
  }

  // Leaves the service, its sessions and paths running: the service drops the room (4000).
  void leave_service() {
    st->pump_stop.first.send(true);
    if (pump_.valid()) pump_.wait_for(5s);
  }

  // Sends the welcomed client's socket away (the service closes it with 4003).
  void kick() {
    std::lock_guard lk(st->mu);
    if (st->peer) st->say(derurid::wire::kick(*st->peer));
  }

  // The host's session of the n-th accepted connection, once it exists.
  std::optional<derurid::session::Session> session(std::size_t n, std::chrono::seconds limit = 10s) {
    return wait_for([&]() -> std::optional<derurid::session::Session> {
      if (st->sessions.size() > n) return st->sessions[n];
      return std::nullopt;
    }, limit);
  }

  // Polls `f` under the host's lock until it gives a value or the limit passes.
  template <class F>
  auto wait_for(F f, std::chrono::milliseconds limit = 10s) -> decltype(f()) {
    decltype(f()) v{};
    vztest::waitUntil(
        [&] {
          std::lock_guard lk(st->mu);
          return static_cast<bool>(v = f());
        },
        limit);
    return v;
  }

  // Whether a socket left the room (within the limit).
  bool someone_left() {
    return wait_for([&] { return !st->leaves.empty(); });
  }

  ~ScriptedHost() {
    st->stop.first.send(true);
    st->pump_stop.first.send(true);
    if (pump_.valid()) pump_.wait_for(5s);
    {
      std::lock_guard lk(st->mu);
      for (auto& s : st->sessions) s.close();
    }
    if (st->endpoint) st->endpoint->close(0, "bye");
    if (st->mux) st->mux->close();
  }

 private:
  static derurid::rt::Task<bool> pump(std::shared_ptr<State> st, boost::urls::url url,
                                      std::shared_ptr<std::promise<bool>> opened) {
    using namespace derurid;
    auto s = co_await signal::connect(url, st->id.host_auth(now_s()));
    opened->set_value(std::holds_alternative<signal::Socket>(s));
    if (!std::holds_alternative<signal::Socket>(s)) co_return false;
    signal::TextHandler on_text = [st](std::string t) { on_service_text(*st, t); };
    signal::BinaryHandler on_binary = [st](Bytes b) {
      if (b.size() < 4 || st->drop_relay) return;
      mux::PeerId peer{b[0], b[1], b[2], b[3]};
      st->mux->deliver_relay(peer, ByteView(b).subspan(4));
    };
    co_await signal::run_socket(std::move(std::get<signal::Socket>(s)), st->pump_stop.second, st->texts_rx, st->relay_rx,
                                std::move(on_text), std::move(on_binary));
    co_return true;
  }

  static void on_service_text(State& st, const std::string& t) {
    using namespace derurid;
    auto m = wire::FromService::parse(t);
    if (!m) return;
    if (auto* leave = m->as<wire::Leave>()) {
      std::lock_guard lk(st.mu);
      st.leaves.push_back(leave->peer);
      return;
    }
    auto* msg = m->as<wire::Msg>();
    if (!msg || !msg->peer) return;
    auto peer = wire::parse_peer(*msg->peer);
    auto sig = wire::Signal::from_value(msg->data);
    if (!peer || !sig) return;
    if (sig->as<wire::Cands>()) {
      std::lock_guard lk(st.mu);
      st.cands.push_back(*sig);
      if (st.path_cmds) st.path_cmds->try_send(path::PathCmd::from_peer(*sig));
      return;
    }
    auto checked = wire::check_hello(st.id.id(), *sig, util::now_ms());
    auto* h = std::get_if<wire::CheckedHello>(&checked);
    if (!h) return;
    std::optional<std::string> reason = st.reject ? st.reject(*h) : std::nullopt;
    {
      std::lock_guard lk(st.mu);
      st.hellos.push_back(*h);
      if (st.silent) return;
      if (!reason) st.peer = *peer;
    }
    if (reason) {
      st.say(wire::msg_to_peer(*peer, wire::reject(st.id, h->id, *reason, h->nonce).to_value()));
      return;
    }
    st.say(wire::admit(*peer));
    st.mux->set_relay(st.route, mux::RelayBinding(std::in_place, *peer));
    st.say(wire::msg_to_peer(*peer, wire::welcome(st.id, h->id, st.name, h->nonce).to_value()));
  }

  static derurid::rt::Task<> accept_loop(std::shared_ptr<State> st) {
    using namespace derurid;
    for (;;) {
      auto in = co_await st->endpoint->accept();
      if (!in) co_return;
      identity::DeviceId client;
      {
        std::lock_guard lk(st->mu);
        if (st->hellos.empty()) continue;
        client = st->expect_client ? *st->expect_client : st->hellos.back().id;
      }
      const identity::Identity& cert = st->quic_identity ? *st->quic_identity : st->id;
      auto conn = in->accept(tls::server_config(cert, client).value());
      if (!conn.ok()) continue;
      rt::detach(start_session(st, conn.value(), client));
    }
  }

  static derurid::rt::Task<> start_session(std::shared_ptr<State> st, derurid::quic::Connection conn,
                                           derurid::identity::DeviceId client) {
    using namespace derurid;
    auto est = co_await conn.established();
    if (est) co_return;
    auto ctl = co_await session::accept_control_stream(conn);
    auto keys = path::SessionKeys::export_from(conn, true);
    if (!ctl || !keys) co_return;
    auto kind = rt::watch(PathKind::Relay);
    if (st->path_manager) {
      auto cmds = rt::channel<path::PathCmd>(path::kCommandQueue);
      {
        std::lock_guard lk(st->mu);
        st->path_cmds = cmds.first;
      }
      gather::Switches sw{true, true, false};
      auto gathered = gather::spawn(st->mux, sw, st->stop.second);
      std::function<void(wire::Signal)> send = [w = std::weak_ptr<State>(st)](wire::Signal s) {
        auto self = w.lock();
        if (!self) return;
        std::lock_guard lk(self->mu);
        if (self->peer) self->say(wire::msg_to_peer(*self->peer, s.to_value()));
      };
      rt::detach(path::PathManager::run({1s, true, false, st->mux, st->route, std::move(gathered), std::move(send),
                                         std::move(cmds.second), std::move(kind.first), *keys},
                                        st->stop.second));
    }
    auto s = session::Session::start({conn, ctl->first, ctl->second, {client.to_hex(), "client"}, kind.second, st->mux,
                                      std::make_shared<rt::OnceText>(), nullptr, session::VideoBudget{}});
    std::lock_guard lk(st->mu);
    st->sessions.push_back(s);
  }

  std::future<bool> pump_;
};

}  // namespace vztest
