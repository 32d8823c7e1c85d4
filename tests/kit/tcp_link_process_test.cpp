// Two real processes over the development link on loopback: this test is the
// client, tools/tcp_link_peer.cpp the host that echoes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "kit/link/tcp/TCPClientLink.h"
#include "tests/support/Wait.h"

using namespace zuzoze;
using namespace std::chrono_literals;

namespace {
struct PeerProcess {
  FILE* out = nullptr;
  explicit PeerProcess(const std::string& name) { out = popen((std::string(VZ_TOOL_tcp_link_peer) + " " + name).c_str(), "r"); }
  ~PeerProcess() {
    if (out) pclose(out);
  }
  std::string line() {
    char buf[512];
    if (!out || !std::fgets(buf, sizeof buf, out)) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  int exitCode() {
    const int status = pclose(out);
    out = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

std::optional<LinkEvent> nextPayload(LinkSession& s) {
  for (;;) {
    auto e = s.events()->next(10s);
    if (!e || !e->as<LinkEvent::Path>()) return e;
  }
}

std::shared_ptr<LinkSession> connectTo(PeerProcess& peer, TCPClientLink& client) {
  const auto link = peer.line();
  EXPECT_TRUE(link.starts_with("vuzorud://dev?host=127.0.0.1&port=")) << link;
  const auto saved = client.pair(link).get();
  EXPECT_EQ(saved.kind, SavedHost::Kind::devTCP);
  return client.connect(saved).get();
}
}  // namespace

TEST(TCPLinkProcesses, EchoAndClosesFromEitherSide) {
  TCPClientLink client("Tester", {1 << 24, 0.05, 5.0});
  {
    PeerProcess peer("Echo");
    auto s = connectTo(peer, client);
    EXPECT_EQ(s->peerName(), "Echo");
    const Bytes frame(200 * 1024, 0x42);
    s->sendControl(toBytes(R"({"t":"ping","b":{}})")).get();
    EXPECT_EQ(s->sendVideoFrame(frame, true), VideoSendResult::sent);
    EXPECT_EQ(s->sendVideoFrame(Bytes{1, 2, 3}, false), VideoSendResult::sent);
    s->sendDatagram(Bytes(LinkLimits::maxDatagramSize, 9));
    EXPECT_EQ(nextPayload(*s), LinkEvent::control(toBytes(R"({"t":"ping","b":{}})")));
    EXPECT_EQ(nextPayload(*s), LinkEvent::videoFrame(frame, true));
    EXPECT_EQ(nextPayload(*s), LinkEvent::videoFrame({1, 2, 3}, false));
    EXPECT_EQ(nextPayload(*s), LinkEvent::datagram(Bytes(LinkLimits::maxDatagramSize, 9)));
    vztest::waitUntil([&] { return s->stats().rttMs.has_value(); });
    EXPECT_TRUE(s->stats().rttMs);

    // The host ends it: it reports a local close, we the host's close frame.
    s->sendControl(toBytes("bye")).get();
    EXPECT_EQ(nextPayload(*s), LinkEvent::closed("peer closed: closed by Echo"));
    EXPECT_EQ(peer.line(), "closed: closed locally");
    EXPECT_EQ(peer.line().substr(0, 11), "stats: rtt ");
    EXPECT_EQ(peer.exitCode(), 0);
  }
  {
    PeerProcess peer("Echo2");
    auto s = connectTo(peer, client);
    s->close();
    EXPECT_EQ(nextPayload(*s), LinkEvent::closed("closed locally"));
    EXPECT_EQ(peer.line(), "closed: peer closed: closed by Tester");
    EXPECT_EQ(peer.exitCode(), 0);
  }
}
