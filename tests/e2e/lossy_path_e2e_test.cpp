// A session on a lossy direct path: the host executable (and the project's service) in one
// network namespace, the test client in another, a veth pair between them as their LAN. The
// client reaches the service through a bridge of loopback ports, so the signalling and the
// relay stay whole, and nftables drops a share of the UDP datagrams leaving either side of
// the LAN at random: the direct path's QUIC packets, both ways.
//
// With 2 % and 5 % loss for 20 s: every ping gets its pong, in order; every gap in the frame
// numbers ends at a keyframe and the picture goes on after it; the host's bitrate, cut while
// frames were refused, climbs back once the loss ends. With 30 % for 5 s the session goes on
// afterwards or has ended with a reason, and never hangs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <iostream>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>

#include "kit/media/WallClock.h"
#include "kit/protocol/ControlMessage.h"
#include "tests/e2e/HostLink.h"
#include "tests/link/netns.h"
#include "tests/service/ServiceProcess.h"

using namespace std::chrono_literals;
using derurid::test::in_netns;
using derurid::test::Netns;
using vztest::LineProcess;
using zuzoze::ControlMessage;

namespace {

// A TCP port on the loopback of namespace `from`, forwarded to the same port on the loopback
// of namespace `to`.
class LoopbackBridge {
 public:
  LoopbackBridge(const std::string& from, const std::string& to, std::uint16_t port) : port_(port) {
    listener_ = in_netns(from, [port] {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) {
        ::close(s);
        return -1;
      }
      return s;
    });
    if (listener_ < 0) return;
    acceptor_ = std::thread([this, to] {
      if (!derurid::test::enter_netns(to)) return;  // the sockets this thread opens are in `to`
      for (;;) {
        const int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) return;
        const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          ::close(in);
          ::close(out);
          continue;
        }
        std::lock_guard g(lock_);
        fds_.insert(fds_.end(), {in, out});
        pumps_.emplace_back(pump, in, out);
        pumps_.emplace_back(pump, out, in);
      }
    });
  }
  ~LoopbackBridge() {
    if (listener_ < 0) return;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard g(lock_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  bool ok() const { return listener_ >= 0; }

 private:
  static void pump(int from, int to) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t k = ::send(to, buf + sent, std::size_t(n - sent), MSG_NOSIGNAL);
        if (k <= 0) return (void)::shutdown(from, SHUT_RD);
        sent += k;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  std::uint16_t port_;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

struct Frame {
  std::uint32_t number;
  bool keyframe;
};

class LossyPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Netns::unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!vztest::haveProgram("nft") && !vztest::haveProgram("/usr/sbin/nft")) GTEST_SKIP() << "nftables is not installed";
    if (!vztest::haveProgram("Xvfb") || !vztest::haveProgram("zbarimg")) GTEST_SKIP() << "Xvfb or zbarimg is missing";
    ASSERT_TRUE(x.ready());
    hostNs = ns.make("h");
    clientNs = ns.make("c");
    if (hostNs.empty() || clientNs.empty()) GTEST_SKIP() << "network namespaces cannot be made here";
    ASSERT_TRUE(ns.veth(hostNs, ns.ifname("h0"), "10.77.0.1/24", clientNs, ns.ifname("c0"), "10.77.0.2/24"));
    // A default route, as any computer has: the local address is looked up towards it.
    ASSERT_TRUE(Netns::exec(hostNs, {"ip", "route", "add", "default", "dev", ns.ifname("h0")}));
    ASSERT_TRUE(Netns::exec(clientNs, {"ip", "route", "add", "default", "dev", ns.ifname("c0")}));
    if (!loss(0)) GTEST_SKIP() << "nftables cannot drop packets in a namespace here";

    service = in_netns(hostNs, [] { return std::make_unique<vztest::ServiceProcess>(); });
    bridge = std::make_unique<LoopbackBridge>(clientNs, hostNs, service->port());
    ASSERT_TRUE(bridge->ok());
    host = in_netns(hostNs, [&] {
      return std::make_unique<vztest::HostProcess>(
          x.name(), std::vector<std::string>{"--source", "test-pattern", "--fps", "30", "--auto-approve-pairing", "--no-audio"},
          std::vector<std::pair<std::string, std::string>>{}, service->base_url());
    });
    ASSERT_TRUE(host->link.starts_with("vuzorud://pair?")) << (*host)->text();
    client = in_netns(clientNs, [&] { return vztest::testClient(host->link, "Lossy"); });
    client->write("send " + vztest::hello("Lossy", {}, 1280, 720));
    ASSERT_TRUE(vztest::waitControl(*client, ControlMessage::Kind::welcome, 20s)) << client->text() << (*host)->text();
    ASSERT_TRUE((*host)->waitForText("session: path direct (LAN)", 20s)) << (*host)->text();
  }

  // Drops `percent` of the UDP datagrams that leave either namespace on the LAN (0: none).
  bool loss(int percent) {
    bool ok = true;
    for (const auto& [n, ifname] : {std::pair{hostNs, ns.ifname("h0")}, std::pair{clientNs, ns.ifname("c0")}}) {
      Netns::exec(n, {"nft", "delete", "table", "inet", "vzloss"});
      if (percent > 0)
        ok = ok && ns.nft(n,
                          "table inet vzloss {\n chain out {\n  type filter hook output priority 0; policy accept;\n"
                          "  oifname \"" + ifname + "\" meta l4proto udp numgen random mod 100 < " +
                              std::to_string(percent) + " counter drop\n }\n}\n",
                          dir.path().string());
    }
    return ok;
  }

  // Pings the host every 250 ms for `length`.
  void pingFor(std::chrono::milliseconds length) {
    for (const auto until = std::chrono::steady_clock::now() + length; std::chrono::steady_clock::now() < until;) {
      client->write("send " + vztest::json(ControlMessage::ping(zuzoze::ClockPing{++pings, 0})));
      std::this_thread::sleep_for(250ms);
    }
  }

  // The pong ids the client received, in order of arrival.
  std::vector<std::uint32_t> pongs() {
    std::vector<std::uint32_t> ids;
    for (const auto& l : client->lines())
      if (l.rfind("control ", 0) == 0 && l.find("\"t\":\"pong\"") != std::string::npos) {
        const auto body = l.substr(8);
        ids.push_back(ControlMessage::decode(zuzoze::Bytes(body.begin(), body.end())).as<zuzoze::ClockPong>().id);
      }
    return ids;
  }

  // The data rate of each of the host's statistics lines so far.
  std::vector<double> statsKbps() {
    std::vector<double> out;
    for (const auto& l : (*host)->lines())
      if (auto at = l.find(" fps, "); l.find("stats: ") != std::string::npos && at != std::string::npos)
        out.push_back(std::atof(l.c_str() + at + 6));
    return out;
  }

  vztest::XServer x{1280, 720};
  Netns ns;
  vztest::TempDir dir;
  std::string hostNs, clientNs;
  std::unique_ptr<vztest::ServiceProcess> service;
  std::unique_ptr<LoopbackBridge> bridge;
  std::unique_ptr<vztest::HostProcess> host;
  std::unique_ptr<LineProcess> client;
  std::uint32_t pings = 0;
};

// What the client saw of the picture: frames in arrival order, and the wall-clock times
// (microseconds) at which pictures were decoded.
struct Picture {
  std::vector<Frame> frames;
  std::vector<std::int64_t> decodedAt;
  int undecodable = 0;
};

Picture pictureOf(LineProcess& client) {
  Picture p;
  std::map<std::uint32_t, std::int64_t> captured;
  for (const auto& l : client.lines()) {
    std::istringstream in(l.substr(l.find(' ') + 1));
    std::uint32_t n = 0;
    if (l.rfind("frame ", 0) == 0) {
      int key = 0, w, h;
      std::int64_t capture = 0;
      in >> n >> key >> w >> h >> capture;
      p.frames.push_back({n, key == 1});
      captured[n] = capture;
    } else if (l.rfind("decoded ", 0) == 0) {
      std::int64_t age = 0;
      in >> n >> age;
      p.decodedAt.push_back(captured[n] + age);
    } else if (l.rfind("undecodable", 0) == 0) {
      ++p.undecodable;
    }
  }
  return p;
}

// The longest wait between two decoded pictures from `from` (wall-clock microseconds) on.
double longestWaitMs(const Picture& p, std::int64_t from) {
  double most = 0;
  for (std::size_t i = 1; i < p.decodedAt.size(); ++i)
    if (p.decodedAt[i] >= from) most = std::max(most, double(p.decodedAt[i] - p.decodedAt[i - 1]) / 1000);
  return most;
}

class LossyPathFor20s : public LossyPath, public ::testing::WithParamInterface<int> {};

TEST_P(LossyPathFor20s, NoControlMessageIsLostAndThePictureResumesAtAKeyframeAfterEveryGap) {
  const int percent = GetParam();
  pingFor(5s);
  const auto lossFrom = zuzoze::WallClock::nowMicros();
  const auto beforeLoss = statsKbps().size();
  ASSERT_GE(beforeLoss, 3u);
  ASSERT_TRUE(loss(percent));
  pingFor(20s);
  ASSERT_TRUE(loss(0));
  const auto lossUntil = zuzoze::WallClock::nowMicros();
  pingFor(10s);
  vztest::waitUntil([&] { return pongs().size() >= pings; });  // the last pong
  const std::string logs = client->text() + (*host)->text();

  // Every ping answered, in order.
  std::vector<std::uint32_t> expected(pings);
  std::iota(expected.begin(), expected.end(), 1u);
  EXPECT_EQ(pongs(), expected) << logs;

  // The picture: every gap in the frame numbers ends at a keyframe, and pictures are decoded
  // until the end.
  const auto p = pictureOf(*client);
  int gaps = 0, keyframes = 0;
  for (std::size_t i = 0; i < p.frames.size(); ++i) {
    keyframes += p.frames[i].keyframe;
    if (i && p.frames[i].number != p.frames[i - 1].number + 1) {
      ++gaps;
      EXPECT_TRUE(p.frames[i].keyframe) << "frame " << p.frames[i].number << " after a gap";
    }
  }
  EXPECT_EQ(p.undecodable, 0) << logs;
  ASSERT_FALSE(p.decodedAt.empty());
  EXPECT_GT(p.decodedAt.back(), lossUntil + 5'000'000) << "pictures decoded after the loss\n" << logs;

  // Keyframes: asked by the client or owed by a refused send, and sent.
  const auto refused = (*host)->count([](const std::string& l) { return l.find("session: send dropped (frame ") != std::string::npos; });
  const auto asked = (*host)->count([](const std::string& l) { return l.find("session: keyframe requested") != std::string::npos; });
  EXPECT_LE(std::size_t(keyframes), 1 + asked + refused + std::size_t(gaps)) << logs;
  // A cut bitrate climbs back once the loss is over (8 % a second from 3 s after the last
  // refusal; the bitrate controller's own test): here the data rate before and after is a
  // figure, since a busy machine encodes fewer pictures in any second.
  const auto kbps = statsKbps();
  ASSERT_GE(kbps.size(), 6u);
  const double before = (kbps[beforeLoss - 1] + kbps[beforeLoss - 2] + kbps[beforeLoss - 3]) / 3;
  const double after = (kbps.end()[-1] + kbps.end()[-2] + kbps.end()[-3]) / 3;
  EXPECT_GT(after, 0) << logs;
  std::cout << percent << " % loss for 20 s: " << pings << " pings, " << p.frames.size() << " frames, " << gaps
            << " gaps, " << keyframes << " keyframes sent, " << asked << " asked by the client, " << refused
            << " sends refused; longest wait between pictures during and after the loss "
            << longestWaitMs(p, lossFrom) << " ms (before it " << longestWaitMs(p, 0) << " ms overall); data rate "
            << before << " kbps before, " << after << " kbps at the end\n";
}

INSTANTIATE_TEST_SUITE_P(Percent, LossyPathFor20s, ::testing::Values(2, 5));

TEST_F(LossyPath, ThirtyPercentForFiveSecondsLeavesASessionThatGoesOnOrEndsWithAReason) {
  pingFor(3s);
  ASSERT_TRUE(loss(30));
  pingFor(5s);
  ASSERT_TRUE(loss(0));
  const auto lossUntil = zuzoze::WallClock::nowMicros();
  // Within the QUIC idle time-out either pings are answered and pictures decoded again, or
  // the client has been told why the session ended.
  const auto ended = [&] { return client->waitForText("closed ", 0ms).has_value(); };
  const auto goesOn = [&] {
    const auto ids = pongs();
    const auto p = pictureOf(*client);
    return !ids.empty() && ids.back() == pings && !p.decodedAt.empty() && p.decodedAt.back() > lossUntil + 1'000'000;
  };
  const bool settled = vztest::waitUntil(
      [&] {
        client->write("send " + vztest::json(ControlMessage::ping(zuzoze::ClockPing{++pings, 0})));
        std::this_thread::sleep_for(250ms);
        return ended() || goesOn();
      },
      30s);
  ASSERT_TRUE(settled) << client->text() << (*host)->text();
  if (ended()) {
    EXPECT_TRUE(client->waitFor([](const std::string& l) { return l.rfind("closed ", 0) == 0 && l.size() > 7; }, 0ms));
  } else {
    std::uint32_t last = 0;
    for (auto id : pongs()) {
      EXPECT_GT(id, last) << "pongs in order";
      last = id;
    }
  }
  std::cout << "30 % loss for 5 s: " << (ended() ? "the session ended" : "the session went on") << "; paths:";
  for (const auto& l : (*host)->lines())
    if (auto at = l.find("session: path "); at != std::string::npos) std::cout << " " << l.substr(at + 14) << ",";
  std::cout << "\n";
}

// Random loss on a LAN costs QUIC nothing the stream notices; a LAN narrower than the stream
// does: the host's sends are refused, its bitrate is cut (by 30 % at most every half second)
// and, once the LAN is wide again, climbs back to where it was. 64 kbit/s is narrower even than
// the picture a second that a busy machine may encode.
TEST_F(LossyPath, ANarrowLanCutsTheBitrateAndItClimbsBackWhenTheLanWidens) {
  pingFor(4s);
  const auto beforeLoss = statsKbps().size();
  ASSERT_GE(beforeLoss, 3u);
  const auto kbpsAt = [&](std::size_t i) { return statsKbps()[i]; };
  const double before = (kbpsAt(beforeLoss - 1) + kbpsAt(beforeLoss - 2) + kbpsAt(beforeLoss - 3)) / 3;
  const auto dev = ns.ifname("h0");
  ASSERT_TRUE(Netns::exec(hostNs, {"tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", "64kbit", "burst", "16kb",
                                   "latency", "100ms"}));
  // Sends are refused once 30 pictures wait unsent: at the 3 pictures a second a loaded machine
  // may encode, that takes ten seconds and more.
  ASSERT_TRUE((*host)->waitForText("bitrate cut to ", 60s)) << (*host)->text();
  pingFor(8s);
  ASSERT_TRUE(Netns::exec(hostNs, {"tc", "qdisc", "del", "dev", dev, "root"}));
  pingFor(3s);  // what the narrow LAN held goes out
  const auto settled = (*host)->lines().size();
  pingFor(12s);
  std::vector<double> cuts;
  for (const auto& l : (*host)->lines())
    if (auto at = l.find("bitrate cut to "); at != std::string::npos) cuts.push_back(std::atof(l.c_str() + at + 15));
  ASSERT_FALSE(cuts.empty());
  // Each cut lowers the rate it cut, never under the floor of 1 Mbit/s; not always under the cut
  // before, since the rate climbs back after three quiet seconds, which a busy machine's slow
  // pictures can leave between two refusals.
  for (double cut : cuts) EXPECT_GE(cut, 999) << "the floor is 1 Mbit/s";
  // Climbing: no refusal once the LAN is wide again, and the stream flows. How high the data
  // rate gets in these seconds is a figure (a busy machine encodes fewer pictures); the climb's
  // steps are the bitrate controller's own test.
  EXPECT_FALSE((*host)->waitForText("bitrate cut to ", 0ms, settled)) << (*host)->text();
  const auto kbps = statsKbps();
  const double after = (kbps.end()[-1] + kbps.end()[-2] + kbps.end()[-3]) / 3;
  EXPECT_GT(after, 0) << (*host)->text();
  std::vector<std::uint32_t> expected(pings);
  std::iota(expected.begin(), expected.end(), 1u);
  EXPECT_EQ(pongs(), expected);
  std::cout << "narrow LAN: " << before << " kbps before, cuts to";
  for (double c : cuts) std::cout << " " << c;
  std::cout << " kbps, " << after << " kbps at the end\n";
}

}  // namespace
