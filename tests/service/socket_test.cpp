// The library's service socket against the real service: opening with and without
// authorization, refusals, and the pump's texts, relay batches, close codes and stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>

#include "link/src/identity.h"
#include "link/src/signal.h"
#include "link/src/wire.h"
#include "tests/service/Run.h"
#include "tests/service/ServiceProcess.h"

namespace {

using namespace derurid;
using namespace std::chrono_literals;
using identity::Identity;
using vztest::ServiceProcess;

using vztest::now_s;
using vztest::run;

boost::urls::url room_url(const ServiceProcess& svc, const Identity& host, bool join) {
  return signal::socket_url(signal::check_service_url(svc.base_url()).value(), host.id().room(), join);
}

using Opened = std::variant<signal::Socket, signal::ConnectError>;

rt::Task<std::optional<Opened>> connect_task(boost::urls::url u, std::optional<std::string> auth) {
  auto r = co_await signal::connect(std::move(u), std::move(auth));
  co_return std::move(r);
}

Opened open(boost::urls::url u, std::optional<std::string> auth) {
  return std::move(*run(connect_task(std::move(u), std::move(auth))));
}

// What a running pump hands its handlers, collected for the test.
struct Inbox {
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<Bytes> binaries;

  std::function<void(std::string)> on_text() {
    return [this](std::string t) {
      std::lock_guard lk(mu);
      texts.push_back(std::move(t));
    };
  }
  std::function<void(Bytes)> on_binary() {
    return [this](Bytes b) {
      std::lock_guard lk(mu);
      binaries.push_back(std::move(b));
    };
  }
  template <class F>
  bool wait(F pred, std::chrono::milliseconds limit = 5s) {
    return vztest::waitUntil(
        [&] {
          std::lock_guard lk(mu);
          return pred(*this);
        },
        limit);
  }
};

// One pump on its own task, with its queues and stop flag.
struct Pump {
  rt::WatchSender<bool> stop;
  rt::Sender<std::string> texts;
  rt::Sender<mux::RelayPacket> relay;
  Inbox inbox;
  std::future<signal::PumpEnd> end;

  Pump(signal::Socket socket, signal::PumpTimes times = {}) : stop(rt::watch(false).first) {
    auto [stx, srx] = rt::watch(false);
    stop = std::move(stx);
    auto [ttx, trx] = rt::unbounded<std::string>();
    auto [rtx, rrx] = rt::channel<mux::RelayPacket>(2048);
    texts = std::move(ttx);
    relay = std::move(rtx);
    end = boost::asio::co_spawn(
        rt::make_strand(),
        body(std::move(socket), std::move(srx), std::move(trx), std::move(rrx), inbox.on_text(), inbox.on_binary(), times),
        boost::asio::use_future);
  }
  static rt::Task<signal::PumpEnd> body(signal::Socket s, rt::WatchReceiver<bool> stop, rt::Receiver<std::string> t,
                                        rt::Receiver<mux::RelayPacket> r, signal::TextHandler th,
                                        signal::BinaryHandler bh, signal::PumpTimes times) {
    auto end = co_await signal::run_socket(std::move(s), std::move(stop), t, r, std::move(th), std::move(bh), times);
    co_return end;
  }
  signal::PumpEnd wait_end(std::chrono::seconds limit = 10s) {
    if (end.wait_for(limit) != std::future_status::ready) throw std::runtime_error("pump did not end");
    return end.get();
  }
};

TEST(ServiceSocket, OpensAndReportsRefusals) {
  ServiceProcess svc;
  Identity host = Identity::generate();

  auto offline = open(room_url(svc, host, true), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<signal::ConnectError>(offline));
  EXPECT_EQ(signal::to_error(std::get<signal::ConnectError>(offline)), Error::host_offline());

  auto forbidden = open(room_url(svc, host, false), Identity::generate().host_auth(now_s()));
  ASSERT_TRUE(std::holds_alternative<signal::ConnectError>(forbidden));
  EXPECT_EQ(signal::debug(std::get<signal::ConnectError>(forbidden)), R"(Refused { status: 403, code: "forbidden" })");

  auto bad = open(room_url(svc, host, false), host.host_auth(now_s()) + "\n");
  ASSERT_TRUE(std::holds_alternative<signal::ConnectError>(bad));
  EXPECT_EQ(signal::debug(std::get<signal::ConnectError>(bad)), R"(Unreachable("bad authorization"))");

  EXPECT_TRUE(std::holds_alternative<signal::Socket>(open(room_url(svc, host, false), host.host_auth(now_s()))));

  // Nothing listens on a port of a stopped service.
  auto port = svc.port();
  svc.stop();
  auto gone = open(signal::socket_url(signal::check_service_url("http://127.0.0.1:" + std::to_string(port)).value(),
                                      host.id().room(), true),
                   std::nullopt);
  ASSERT_TRUE(std::holds_alternative<signal::ConnectError>(gone));
  auto msg = signal::debug(std::get<signal::ConnectError>(gone));
  EXPECT_EQ(msg.find("Unreachable(\"127.0.0.1:" + std::to_string(port) + ": "), 0u) << msg;
}

TEST(ServiceSocket, PumpCarriesTextsAndRelayBatchesBothWays) {
  ServiceProcess svc;
  Identity host = Identity::generate();
  auto hs = open(room_url(svc, host, false), host.host_auth(now_s()));
  ASSERT_TRUE(std::holds_alternative<signal::Socket>(hs));
  Pump hp(std::move(std::get<signal::Socket>(hs)));
  auto cs = open(room_url(svc, host, true), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<signal::Socket>(cs));
  Pump cp(std::move(std::get<signal::Socket>(cs)));

  // The joiner's "joined" and the host's "join" reach the text handlers.
  std::string peer_text;
  ASSERT_TRUE(cp.inbox.wait([&](Inbox& in) {
    for (auto& t : in.texts)
      if (auto m = wire::FromService::parse(t); m && m->as<wire::Joined>()) return (peer_text = m->as<wire::Joined>()->peer, true);
    return false;
  }));
  ASSERT_TRUE(hp.inbox.wait([](Inbox& in) { return !in.texts.empty(); }));
  auto peer = *wire::parse_peer(peer_text);

  // Admit the joiner, then relay packets: the client's arrive with its peer id in front. Until the
  // service has handled the admit it drops them, so a one-byte probe goes again until one passes.
  hp.texts.try_send(wire::admit(peer));
  hp.texts.try_send("ping");  // answered after the admit was handled; the pump drops the pong
  // The batches' records ([length][bytes]) after the peer id, the probes left out.
  auto records = [&](Inbox& in) {
    Bytes all;
    for (auto& b : in.binaries) {
      if (b.size() < 4) continue;
      for (std::size_t at = 4; at + 2 <= b.size();) {
        const std::size_t n = std::size_t(b[at]) << 8 | b[at + 1];
        if (at + 2 + n > b.size()) break;
        if (!(n == 1 && b[at + 2] == 0xAA)) all.insert(all.end(), b.begin() + long(at), b.begin() + long(at + 2 + n));
        at += 2 + n;
      }
    }
    return all;
  };
  ASSERT_TRUE(vztest::waitUntil(
      [&] {
        cp.relay.try_send(mux::RelayPacket{Bytes{0xAA}, std::nullopt});
        return hp.inbox.wait([](Inbox& in) { return !in.binaries.empty(); }, 300ms);
      },
      60s));
  for (int i = 0; i < 3; ++i) cp.relay.try_send(mux::RelayPacket{Bytes(1200, static_cast<std::uint8_t>(i)), std::nullopt});
  ASSERT_TRUE(hp.inbox.wait([&](Inbox& in) { return records(in).size() >= 3 * 1202; }, 30s));
  {
    std::lock_guard lk(hp.inbox.mu);
    for (auto& b : hp.inbox.binaries) {
      ASSERT_GE(b.size(), 4u);
      EXPECT_TRUE(std::equal(peer.begin(), peer.end(), b.begin()));
    }
    const Bytes all = records(hp.inbox);
    ASSERT_EQ(all.size(), 3u * 1202);
    EXPECT_EQ(all[0], 0x04);
    EXPECT_EQ(all[1], 0xB0);
    EXPECT_EQ(all[2], 0);
    EXPECT_EQ(all[2 * 1202 + 2], 2);
  }
  hp.relay.try_send(mux::RelayPacket{Bytes{1, 2, 3}, peer});
  ASSERT_TRUE(cp.inbox.wait([](Inbox& in) { return !in.binaries.empty(); }));
  EXPECT_EQ(cp.inbox.binaries[0], (Bytes{0, 3, 1, 2, 3}));
  {
    std::lock_guard lk(hp.inbox.mu);
    for (auto& t : hp.inbox.texts) EXPECT_NE(t, "pong");
  }

  // Stopping the client's pump closes its socket; the host hears the leave.
  cp.stop.send(true);
  EXPECT_EQ(cp.wait_end().kind, signal::PumpEnd::Kind::Stopped);
  EXPECT_TRUE(hp.inbox.wait([](Inbox& in) { return in.texts.back().find("leave") != std::string::npos; }));

  // Another host of the same identity takes the room: this pump ends closed with 4001.
  auto again = open(room_url(svc, host, false), host.host_auth(now_s()));
  ASSERT_TRUE(std::holds_alternative<signal::Socket>(again));
  auto end = hp.wait_end();
  EXPECT_EQ(end.kind, signal::PumpEnd::Kind::Closed);
  EXPECT_EQ(end.code, 4001);
}

TEST(ServiceSocket, PumpEndsWhenTheStopSenderGoesOrTheServiceFallsSilent) {
  ServiceProcess svc;
  Identity host = Identity::generate();
  signal::PumpTimes fast{100ms, 250ms};
  {
    auto s = open(room_url(svc, host, false), host.host_auth(now_s()));
    ASSERT_TRUE(std::holds_alternative<signal::Socket>(s));
    Pump p(std::move(std::get<signal::Socket>(s)), fast);
    // Pings answered by the service keep it alive well past the silence limit.
    std::this_thread::sleep_for(600ms);
    EXPECT_NE(p.end.wait_for(0s), std::future_status::ready);
    p.stop = rt::WatchSender<bool>(rt::watch(false).first);  // drops the pump's flag sender
    EXPECT_EQ(p.wait_end().kind, signal::PumpEnd::Kind::Stopped);
  }
  auto s = open(room_url(svc, host, false), host.host_auth(now_s()));
  ASSERT_TRUE(std::holds_alternative<signal::Socket>(s));
  Pump p(std::move(std::get<signal::Socket>(s)), fast);
  ::kill(svc.pid(), SIGSTOP);
  auto end = p.wait_end();
  ::kill(svc.pid(), SIGCONT);
  EXPECT_EQ(end.kind, signal::PumpEnd::Kind::Lost);
}

}  // namespace
