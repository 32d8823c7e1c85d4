// Candidate gathering: the order and sources of the list against small STUN servers on
// loopback, the router mapping's life against a stand-in router and a manual clock, and the
// reflexive candidate for real behind an nftables NAT with coturn on the outside.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "link/src/gather.h"
#include "tests/link/netns.h"
#include "tests/link/quic_pair.h"
#include "tests/support/Wait.h"

using namespace derurid;
using namespace std::chrono_literals;
using gather::Addr;
using test::run;

namespace {

Addr at(const char* ip, std::uint16_t port) { return Addr(boost::asio::ip::make_address(ip), port); }

// A STUN server that answers every binding request with `answer_ip` and the port the
// request came from, and counts the requests.
class FakeStun {
 public:
  std::atomic<int> requests{0};

  FakeStun(bool v6, std::string answer_ip) : v6_(v6), answer_ip_(std::move(answer_ip)) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_addr = in6addr_loopback;
      len = sizeof *s6;
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *s4;
    }
    ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeStun() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string server() const { return (v6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }

 private:
  void serve() {
    std::uint8_t buf[512];
    while (!stop_) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n != 20 || buf[0] != 0 || buf[1] != 1) continue;
      ++requests;
      const std::uint16_t port = ntohs(from.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&from)->sin6_port
                                                                  : reinterpret_cast<sockaddr_in*>(&from)->sin_port);
      auto ip = boost::asio::ip::make_address(answer_ip_);
      Bytes a{0x01, 0x01, 0, 0};
      a.insert(a.end(), buf + 4, buf + 20);  // cookie and transaction id
      Bytes value{0, static_cast<std::uint8_t>(ip.is_v4() ? 1 : 2), static_cast<std::uint8_t>((port >> 8) ^ 0x21),
                  static_cast<std::uint8_t>((port & 0xFF) ^ 0x12)};
      Bytes raw;
      if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        raw.assign(b.begin(), b.end());
      } else {
        auto b = ip.to_v6().to_bytes();
        raw.assign(b.begin(), b.end());
      }
      for (std::size_t i = 0; i < raw.size(); ++i) value.push_back(raw[i] ^ buf[4 + i]);  // cookie, then txid
      a.insert(a.end(), {0x00, 0x20, 0x00, static_cast<std::uint8_t>(value.size())});
      a.insert(a.end(), value.begin(), value.end());
      a[3] = static_cast<std::uint8_t>(a.size() - 20);
      ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  bool v6_;
  std::string answer_ip_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::shared_ptr<mux::Mux> make_mux() {
  auto [tx, rx] = rt::channel<mux::RelayPacket>(16);
  return mux::Mux::create(addr::dual_stack_socket().value(), tx).value();
}

gather::LocalIps ips(std::optional<const char*> v4, std::optional<const char*> v6) {
  gather::LocalIps out;
  if (v4) out.first = boost::asio::ip::make_address_v4(*v4);
  if (v6) out.second = boost::asio::ip::make_address_v6(*v6);
  return out;
}

}  // namespace

TEST(Gather, OrderAndSourcesOfTheList) {
  FakeStun first(false, "198.51.100.7"), second(false, "198.51.100.8"), second_v6(true, "2001:db8::9");
  auto m = make_mux();
  const auto port = *m->udp_port();

  // Both families and loopback: loopback, IPv4, IPv6, then the public addresses. The first
  // server answered, so the second is asked over IPv6 only.
  int lookups = 0;
  gather::Config cfg{{first.server(), second_v6.server()}, 5s, [&] {
                       ++lookups;
                       return ips("10.1.2.3", "fd00::5");
                     }};
  gather::Gatherer g(m, {.allow_loopback = true}, cfg);
  auto rx = g.subscribe();
  ASSERT_TRUE(run(g.round()));
  EXPECT_EQ(rx.borrow_and_update(), (gather::List{at("127.0.0.1", port), at("10.1.2.3", port), at("fd00::5", port),
                                                   at("198.51.100.7", port), at("2001:db8::9", port)}));
  EXPECT_EQ(first.requests.load(), 1);
  EXPECT_EQ(second_v6.requests.load(), 1);

  // A quiet round (nothing changed, well within 120 s): one lookup, no STUN, nothing new.
  ASSERT_TRUE(run(g.round()));
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(first.requests.load(), 1);
  EXPECT_FALSE(rx.has_changed());

  // The first server silent: the second is asked over IPv4. A reflexive address equal to a
  // local one is not listed twice; without a global IPv6 address there is no IPv6 query.
  FakeStun same_as_local(false, "10.1.2.3");
  gather::Config cfg2{{"127.0.0.1:9", same_as_local.server()}, 5s, [] { return ips("10.1.2.3", std::nullopt); }};
  gather::Gatherer g2(m, {}, cfg2);
  auto rx2 = g2.subscribe();
  ASSERT_TRUE(run(g2.round()));
  EXPECT_EQ(rx2.borrow_and_update(), gather::List{at("10.1.2.3", port)});
  EXPECT_EQ(same_as_local.requests.load(), 1);

  // Loopback only: exactly the loopback candidate, no lookup and no STUN.
  lookups = 0;
  gather::Gatherer g3(m, {.loopback_only = true}, cfg);
  auto rx3 = g3.subscribe();
  ASSERT_TRUE(run(g3.round()));
  EXPECT_EQ(rx3.borrow(), gather::List{at("127.0.0.1", port)});
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(first.requests.load(), 1);
  m->close();
}

TEST(Gather, WithoutASocketTheWatchIsClosedAndEmpty) {
  auto [tx, rx] = rt::channel<mux::RelayPacket>(16);
  auto m = mux::Mux::create(std::nullopt, tx).value();
  auto [stop_tx, stop_rx] = rt::watch(false);
  auto list = gather::spawn(m, {.allow_loopback = true}, stop_rx);
  EXPECT_TRUE(list.borrow().empty());
  EXPECT_FALSE(run(list.changed()));
}

namespace {

// A router that does what the test says and records what it was asked.
class StandInRouter : public gather::Router {
 public:
  std::string external = "203.0.113.5";
  bool refuse = false, refuse_renewal = false;
  std::atomic<int> maps{0}, renewals{0}, removals{0};

  portmap::Outcome<portmap::Mapping> map(std::uint16_t port, portmap::Ipv4 local) override {
    ++maps;
    if (refuse) return portmap::Outcome<portmap::Mapping>::fail("no router");
    return portmap::Mapping{std::nullopt, portmap::gateway_guess(local), boost::asio::ip::make_address_v4(external),
                            static_cast<std::uint16_t>(port + 1), "NAT-PMP", local, port};
  }
  portmap::Status renew(const portmap::Mapping&) override {
    ++renewals;
    return refuse_renewal ? portmap::Status("gone") : std::nullopt;
  }
  void remove(const portmap::Mapping&) override { ++removals; }
};

}  // namespace

TEST(Gather, RouterMappingLife) {
  auto m = make_mux();
  const auto port = *m->udp_port();
  auto router = std::make_shared<StandInRouter>();
  auto now = std::chrono::steady_clock::now();
  gather::LocalIps local = ips("10.0.0.5", std::nullopt);
  gather::Config cfg{{"none", "none"}, 5s, [&] { return local; }, router, [&] { return now; }};
  gather::Gatherer g(m, {.map_ports = true}, cfg);
  auto rx = g.subscribe();
  const auto mapped = at("203.0.113.5", port + 1);

  ASSERT_TRUE(run(g.round()));
  EXPECT_EQ(rx.borrow(), (gather::List{at("10.0.0.5", port), mapped}));
  EXPECT_EQ(router->maps.load(), 1);

  // The next full round, well before 1,200 s: the stored address, no router call.
  now += 125s;
  ASSERT_TRUE(run(g.round()));
  EXPECT_EQ(rx.borrow().back(), mapped);
  EXPECT_EQ(router->maps.load() + router->renewals.load(), 1);

  // 1,200 s after the mapping it is renewed; a failed renewal maps anew in the same round.
  now += 1100s;
  ASSERT_TRUE(run(g.round()));
  EXPECT_EQ(router->renewals.load(), 1);
  router->refuse_renewal = true;
  now += 1200s;
  ASSERT_TRUE(run(g.round()));
  EXPECT_EQ(router->renewals.load(), 2);
  EXPECT_EQ(router->removals.load(), 1);
  EXPECT_EQ(router->maps.load(), 2);
  EXPECT_EQ(rx.borrow().back(), mapped);

  // A new local address: the old mapping goes and a new one is made at once.
  local = ips("10.0.0.6", std::nullopt);
  ASSERT_TRUE(run(g.round()));
  EXPECT_EQ(router->removals.load(), 2);
  EXPECT_EQ(router->maps.load(), 3);
  EXPECT_EQ(rx.borrow(), (gather::List{at("10.0.0.6", port), mapped}));

  // A router behind another NAT: its private external address is no candidate, the mapping
  // is dropped again, and the same local address is not tried again.
  struct Inner {
    const char* external;
    const char* local;
    int removed;  // the refused mapping, and the old one when there was one
  } inner[] = {{"100.72.0.5", "10.0.0.7", 2}, {"192.168.0.9", "10.0.0.8", 1}};
  for (const auto& c : inner) {
    router->external = c.external;
    local = ips(c.local, std::nullopt);
    const int removals = router->removals.load(), maps = router->maps.load();
    ASSERT_TRUE(run(g.round()));
    EXPECT_EQ(rx.borrow(), gather::List{at(c.local, port)}) << c.external;
    EXPECT_EQ(router->maps.load(), maps + 1);
    EXPECT_TRUE(vztest::waitUntil([&] { return router->removals.load() == removals + c.removed; })) << c.external;
    now += 125s;
    ASSERT_TRUE(run(g.round()));
    EXPECT_EQ(router->maps.load(), maps + 1) << c.external;
  }

  // The local IPv4 address gone: nothing to map, nothing asked.
  router->external = "203.0.113.5";
  local = ips(std::nullopt, std::nullopt);
  const int maps = router->maps.load();
  ASSERT_TRUE(run(g.round()));
  EXPECT_TRUE(rx.borrow().empty());
  EXPECT_EQ(router->maps.load(), maps);
  m->close();
}

TEST(Gather, TaskEndRemovesTheMappingAndClosesTheWatch) {
  auto m = make_mux();
  auto router = std::make_shared<StandInRouter>();
  auto [stop_tx, stop_rx] = rt::watch(false);
  gather::Config cfg{{"none", "none"}, 50ms, [] { return ips("10.0.0.5", std::nullopt); }, router};
  auto rx = gather::spawn(m, {.map_ports = true}, stop_rx, cfg);
  ASSERT_TRUE(run(rx.wait_for([](const gather::List& l) { return l.size() == 2; })));
  stop_tx.send(true);
  EXPECT_FALSE(run(rt::timeout(5s, [](rt::WatchReceiver<gather::List> rx) -> rt::Task<bool> {
                     for (;;) {
                       const bool alive = co_await rx.changed();
                       if (!alive) co_return false;
                     }
                   }(rx)))
                   .value_or(true));
  EXPECT_EQ(router->removals.load(), 1);
  m->close();
}

// A stop that comes as the pause ends, on an io_context of the test's own that runs only when
// the test polls it: the pause's timer and the stop are both due when the task wakes, in a
// seeded order (one of them lets the timer's completion run first). The stop is never lost:
// the task ends.
TEST(Gather, AStopAsThePauseEndsIsNotLost) {
  auto m = make_mux();
  std::mt19937 rng(1723);
  constexpr auto kPause = 5ms;
  for (int trial = 0; trial < 40; ++trial) {
    boost::asio::io_context io;
    auto g = std::make_shared<gather::Gatherer>(m, gather::Switches{.loopback_only = true},
                                                gather::Config{{"none", "none"}, kPause});
    auto list = g->subscribe();
    auto [stop_tx, stop_rx] = rt::watch(false);
    bool ended = false;
    boost::asio::co_spawn(io, gather::run(g, stop_rx, kPause), [&](std::exception_ptr) { ended = true; });
    auto poll_until = [&](const std::function<bool()>& done) {
      return vztest::waitUntil(done, 3s, [&] {
        io.restart();
        io.poll();
        std::this_thread::sleep_for(1ms);
      });
    };
    // The first round has published the loopback address; the task is in its pause.
    ASSERT_TRUE(poll_until([&] { return !list.borrow().empty(); })) << "trial " << trial;
    io.restart();
    io.poll();
    // The pause is over; the stop comes from the test, or from a handler that runs after the
    // timer's expiry was taken in and before its completion runs.
    std::this_thread::sleep_for(kPause + 2ms);
    if (rng() % 2) {
      stop_tx.send(true);
    } else {
      boost::asio::post(io, [&stop_tx] { stop_tx.send(true); });
    }
    EXPECT_TRUE(poll_until([&] { return ended; })) << "trial " << trial;
    if (!ended) {
      // The stop was lost: the sender gone ends the task before its io_context goes.
      { auto gone = std::move(stop_tx); }
      ASSERT_TRUE(poll_until([&] { return ended; }));
      break;
    }
  }
  m->close();
}

TEST(Gather, ReflexiveCandidateBehindANat) {
  if (auto why = test::Netns::unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!vztest::haveProgram("turnserver") || !vztest::haveProgram("nft")) GTEST_SKIP() << "coturn and nftables are needed";
  test::Netns ns;
  vztest::TempDir dir;
  const auto c = ns.make("c"), r = ns.make("r"), s = ns.make("s");
  if (c.empty() || r.empty() || s.empty()) GTEST_SKIP() << "network namespaces cannot be made here";
  const auto wan = ns.ifname("rw");
  ASSERT_TRUE(ns.veth(c, ns.ifname("c0"), "10.68.1.2/24", r, ns.ifname("rl"), "10.68.1.1/24"));
  ASSERT_TRUE(ns.veth(s, ns.ifname("s0"), "10.68.2.2/24", r, wan, "10.68.2.1/24"));
  ASSERT_TRUE(test::shell_ok({"ip", "-n", c, "route", "add", "default", "via", "10.68.1.1"}));
  ASSERT_TRUE(test::Netns::exec(r, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
  ASSERT_TRUE(ns.nft(r, "table ip nat { chain post { type nat hook postrouting priority srcnat; oifname \"" + wan +
                            "\" masquerade; }; }\n",
                     dir.path().string()));
  ns.daemon(s, {"turnserver", "-n", "--stun-only", "--listening-ip=10.68.2.2", "--listening-port=3478", "--no-cli",
                "--no-tls", "--no-dtls", "--log-file=stdout", "--simple-log", "--pidfile=" + (dir / "t.pid").string()},
            (dir / "turn.log").string());
  ASSERT_TRUE(vztest::waitUntil(
      [&] { return test::Netns::output(s, {"ss", "-Hlun", "src", "10.68.2.2:3478"}).find("3478") != std::string::npos; },
      10s));

  // The endpoint's socket lives in the client namespace, and so does the interface lookup.
  auto sock = test::in_netns(c, [] { return addr::dual_stack_socket(); });
  ASSERT_TRUE(sock.ok());
  auto [tx, relay_rx] = rt::channel<mux::RelayPacket>(16);
  auto m = mux::Mux::create(std::move(sock.value()), tx).value();
  const auto port = *m->udp_port();
  auto [stop_tx, stop_rx] = rt::watch(false);
  gather::Config cfg{{"10.68.2.2:3478", "10.68.2.2:3478"}, 1s, [c] { return test::in_netns(c, addr::local_ips); }};
  auto rx = gather::spawn(m, {}, stop_rx, cfg);
  ASSERT_TRUE(run(rx.wait_for([](const gather::List& l) { return l.size() >= 2; })));
  auto list = rx.borrow();
  ASSERT_EQ(list.size(), 2u) << gather::to_text(list);
  EXPECT_EQ(list[0], at("10.68.1.2", port));
  EXPECT_EQ(list[1].address(), boost::asio::ip::make_address("10.68.2.1")) << gather::to_text(list);  // the router's side
  stop_tx.send(true);
  m->close();
}

TEST(Gather, AddressTexts) {
  EXPECT_EQ(gather::to_text(at("192.168.1.20", 5000)), "192.168.1.20:5000");
  EXPECT_EQ(gather::to_text(at("2001:db8:0:0:1:0:0:1", 9)), "[2001:db8::1:0:0:1]:9");
  EXPECT_EQ(gather::to_text(Addr(boost::asio::ip::address_v6(boost::asio::ip::make_address_v6("fe80::1").to_bytes(), 3), 7)),
            "[fe80::1%3]:7");
  EXPECT_EQ(gather::to_text(gather::List{at("10.0.0.1", 1), at("::1", 2)}), "[10.0.0.1:1, [::1]:2]");
}
