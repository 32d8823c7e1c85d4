// The host, the client and the rendezvous service as real processes when one of them fails:
// a client that floods the host with malformed control messages and datagrams (over the
// development link and over QUIC), a client or a host killed mid-stream, and the service
// killed under a session on a direct path and under one on the relay only. Each test prints
// the figures it measures ("figure: ...").
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "kit/protocol/ControlMessage.h"
#include "tests/e2e/HostLink.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/ProcStatus.h"
#include "tests/support/XClient.h"  // X11 last: its macros clash with kit names

using namespace std::chrono_literals;
using namespace zuzoze;
using vztest::LineProcess;

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void figure(const std::string& text) {
  std::printf("figure: %s\n", text.c_str());
  std::fflush(stdout);
}

// The index of the first line with `text` from `from` on, or npos.
std::size_t lineOf(LineProcess& p, const std::string& text, std::size_t from = 0) {
  std::size_t at = std::string::npos;
  p.waitForText(text, 0ms, from, &at);
  return at;
}

// When the test client's "decoded" lines from `from` on were read.
std::vector<Clock::time_point> decodedAfter(LineProcess& client, std::size_t from) {
  std::vector<Clock::time_point> out;
  const auto lines = client.lines();
  for (std::size_t i = from; i < lines.size(); ++i)
    if (vztest::startsWith(lines[i], "decoded ")) out.push_back(client.timeOf(i));
  return out;
}

// The longest time between two of `times` within [from, to], counting from `from` to the first.
double longestGapMs(const std::vector<Clock::time_point>& times, Clock::time_point from, Clock::time_point to) {
  double longest = 0;
  Clock::time_point previous = from;
  for (auto t : times) {
    if (t < from || t > to) continue;
    longest = std::max(longest, msBetween(previous, t));
    previous = t;
  }
  return longest;
}

// Milliseconds from `client`'s "a" key press sent as a control message to its arrival at the
// X server's focused window; nothing when it did not arrive within the limit.
std::optional<double> keyLatencyMs(vztest::XClient& x, LineProcess& client, std::chrono::milliseconds limit) {
  Display* d = x.display();
  const KeyCode a = XKeysymToKeycode(d, XStringToKeysym("a"));
  XSync(d, False);
  while (XPending(d)) {
    XEvent e;
    XNextEvent(d, &e);
  }
  const auto sent = Clock::now();
  client.write("send " + vztest::json(ControlMessage::key(KeyEvent{4, true, {}})));
  client.write("send " + vztest::json(ControlMessage::key(KeyEvent{4, false, {}})));
  while (Clock::now() < sent + limit) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == KeyPress && e.xkey.keycode == a) return msBetween(sent, Clock::now());
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, 5);
  }
  return std::nullopt;
}

// Xvfb started wide and run at 1280x720, so that a virtual display (the headless client asks
// for 1280x800 at twice the pixels) finds room beside it.
class PeerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // A peer that died must fail the test, not end it: writing to its closed input is an error.
    signal(SIGPIPE, SIG_IGN);
    for (const char* program : {"Xvfb", "xrandr", "zbarimg"})
      if (!vztest::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
    ASSERT_TRUE(x.ready());
    ASSERT_TRUE(vztest::runAt1280x720(x.name())) << xrandr({});
  }

  std::string xrandr(std::vector<std::string> args) { return vztest::xrandr(x.name(), std::move(args)); }

  void startService(std::vector<std::string> args = {}) { service = std::make_unique<vztest::ServiceProcess>(args); }
  // SIGKILL, as a crash or an out-of-memory kill would end it.
  void killService() {
    ::kill(service->pid(), SIGKILL);
    service->wait_exit(5s);
  }
  // The service again on the port it had.
  void restartService() {
    const auto port = std::to_string(service->port());
    service.reset();
    startService({"--listen", "127.0.0.1:" + port});
  }

  std::unique_ptr<vztest::HostProcess> host(std::vector<std::string> args) {
    auto h = vztest::serviceHost(x.name(), std::move(args), service->base_url());
    EXPECT_TRUE(h->link.starts_with("vuzorud://pair?")) << h->link << (*h)->text();
    return h;
  }
  std::unique_ptr<LineProcess> appClient(std::vector<std::string> args) {
    return vztest::appClient(x.name(), clientHome / "state", service->base_url(), "Laptop", std::move(args));
  }
  // The service, a host and the client streaming over the relay only.
  void startRelayedSession() {
    startService();
    h = host({"--source", "test-pattern", "--force-relay", "--auto-approve-pairing"});
    c = appClient({"--link", h->link, "--force-relay"});
    ASSERT_TRUE(c->waitForText("session: welcome from ", 20s)) << c->text() << (*h)->text();
    ASSERT_TRUE((*h)->waitForText("stats: ", 10s)) << (*h)->text();
  }

  vztest::XServer x{5120, 1600};
  std::unique_ptr<vztest::ServiceProcess> service;
  vztest::TempDir clientHome;
  std::unique_ptr<vztest::HostProcess> h;  // of startRelayedSession
  std::unique_ptr<LineProcess> c;
};

// ---------------------------------------------------------------------------------------------
// Bad input at scale

class Flood : public PeerFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(Flood, TenThousandMalformedMessagesASecondLeaveTheHostResponsiveItsMemoryFlatAndItsLogShort) {
  const bool quic = GetParam();
  vztest::XClient painter;
  ASSERT_TRUE(painter.ok());
  painter.focusedTarget(0x203040, 1280, 720);
  std::unique_ptr<vztest::HostProcess> h;
  if (quic) {
    startService();
    h = host({"--source", "display", "--auto-approve-pairing"});
  } else {
    h = std::make_unique<vztest::HostProcess>(x.name(), std::vector<std::string>{"--source", "display"});
  }
  ASSERT_FALSE(h->link.empty()) << (*h)->text();
  auto& hp = **h;
  auto c = vztest::testClient(h->link, "Flood", {"--quiet-frames"});
  c->write("send " + vztest::hello("Flood", {"mouse"}));
  ASSERT_TRUE(vztest::waitControl(*c, ControlMessage::Kind::welcome, 20s)) << c->text() << hp.text();

  // The stream settles (the encoder's buffers are made) before the memory is taken.
  std::size_t stats = 0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(hp.waitForText("stats: ", 10s, stats ? stats + 1 : 0, &stats)) << hp.text();
  std::vector<double> calm;
  for (int i = 0; i < 3; ++i) calm.push_back(keyLatencyMs(painter, *c, 5s).value_or(-1));
  std::this_thread::sleep_for(1s);
  const long rssBefore = vztest::residentKiB(hp.pid());
  const auto linesBefore = hp.lines().size();
  const int floodSeconds = 10;

  // 10 s of 10,000 malformed control messages and 10,000 malformed datagrams a second; a real
  // key among them about every 0.7 s.
  c->write("flood " + std::to_string(floodSeconds) + " 10000");
  const auto started = Clock::now();
  std::vector<double> flooded;
  std::string rssSeen;
  while (Clock::now() - started < std::chrono::seconds(floodSeconds) - 500ms) {
    std::this_thread::sleep_for(600ms);
    flooded.push_back(keyLatencyMs(painter, *c, 5s).value_or(-1));
    rssSeen += " " + std::to_string(vztest::residentKiB(hp.pid()) / 1024);
  }
  auto done = c->waitForText("flood done ", 20s);
  ASSERT_TRUE(done) << c->text();
  std::this_thread::sleep_for(2s);
  const long rssAfter = vztest::residentKiB(hp.pid());
  const auto floodLines = hp.lines().size() - linesBefore;

  // The session is still there and answers.
  const auto before = c->lines().size();
  c->write("send " + vztest::json(ControlMessage::ping(ClockPing{9, 1})));
  EXPECT_TRUE(vztest::waitControl(*c, ControlMessage::Kind::pong, 10s, before)) << hp.text();
  EXPECT_EQ(hp.wait(0ms), std::nullopt) << "the host ended:\n" << hp.text();

  std::sort(flooded.begin(), flooded.end());
  const auto median = flooded[flooded.size() / 2];
  figure(std::string(quic ? "QUIC" : "development link") + ": " + done->substr(11) +
         " (controls, datagrams) sent; key latency calm " + std::to_string(calm.back()) + " ms, during the flood median " +
         std::to_string(median) + " ms, max " + std::to_string(flooded.back()) + " ms over " +
         std::to_string(flooded.size()) + " keys; host RSS " + std::to_string(rssBefore / 1024) + " MiB, during the flood" +
         rssSeen + ", after " + std::to_string(rssAfter / 1024) + " MiB; " + std::to_string(floodLines) +
         " host log lines");
  for (double ms : flooded) EXPECT_GE(ms, 0) << "a key did not arrive";
  // The goal is 50 ms; the bound here is loose, for a loaded machine.
  EXPECT_LT(flooded.back(), 1000) << hp.text();
  EXPECT_LT(rssAfter - rssBefore, 32 * 1024) << "KiB";
  // Statistics, pointer summaries and a few lines about the bad input: about 4 a second.
  EXPECT_LT(floodLines, 100u) << hp.text();
}

INSTANTIATE_TEST_SUITE_P(Links, Flood, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Quic" : "DevelopmentLink"; });

// ---------------------------------------------------------------------------------------------
// A dying peer

TEST_F(PeerFaults, AClientKilledMidStreamEndsWithinTheIdleTimeOutFreesWhatItHeldAndTheNextIsTakenAtOnce) {
  startService();
  auto h = host({"--source", "display", "--auto-approve-pairing"});
  auto& hp = **h;
  const long threadsIdle = vztest::threadCount(hp.pid());
  auto c = appClient({"--link", h->link, "--virtual-display"});
  ASSERT_TRUE(c->waitForText("session: welcome from ", 20s)) << c->text() << hp.text();
  ASSERT_TRUE(vztest::waitUntil([&] { return xrandr({"--listmonitors"}).find("Kuv Plim") != std::string::npos; }, 15s))
      << xrandr({"--listmonitors"}) << hp.text();
  ASSERT_TRUE(hp.waitForText("stats: ", 10s)) << hp.text();
  const long threadsStreaming = vztest::threadCount(hp.pid());

  const auto killedAt = Clock::now();
  c->signal(SIGKILL);
  ASSERT_TRUE(c->wait(5s));
  std::size_t ended = 0;
  ASSERT_TRUE(hp.waitForText("session: ended", 45s, 0, &ended)) << hp.text();
  const double detectMs = msBetween(killedAt, hp.timeOf(ended));
  EXPECT_NE(lineOf(hp, "session: closed (timed_out)"), std::string::npos) << hp.text();
  // The idle time-out is 20 s; a loaded machine may take a little longer.
  EXPECT_GT(detectMs, 15000);
  EXPECT_LT(detectMs, 35000);

  // The virtual display is gone and the framebuffer has its size back; capture's and the
  // encoder's threads have ended.
  EXPECT_TRUE(vztest::waitUntil([&] { return xrandr({"--listmonitors"}).find("Kuv Plim") == std::string::npos; }, 5s))
      << xrandr({"--listmonitors"});
  EXPECT_NE(xrandr({}).find("current 1280 x 720"), std::string::npos) << xrandr({});
  long threadsAfter = 0;
  EXPECT_TRUE(vztest::waitUntil([&] { return (threadsAfter = vztest::threadCount(hp.pid())) <= threadsIdle + 2; }, 10s))
      << threadsIdle << " threads before the session, " << threadsAfter << " after";

  // The same device back: taken at once.
  const auto relaunched = Clock::now();
  auto again = appClient({"--host", h->deviceID});
  std::size_t welcomed = 0;
  ASSERT_TRUE(again->waitForText("session: welcome from ", 20s, 0, &welcomed)) << again->text() << hp.text();
  const double againMs = msBetween(relaunched, again->timeOf(welcomed));

  // Killed and back before the host noticed: the new session replaces the silent one at once.
  again->signal(SIGKILL);
  ASSERT_TRUE(again->wait(5s));
  const auto hostLines = hp.lines().size();
  const auto third = Clock::now();
  auto last = appClient({"--host", h->deviceID});
  ASSERT_TRUE(last->waitForText("session: welcome from ", 20s, 0, &welcomed)) << last->text() << hp.text();
  const double replaceMs = msBetween(third, last->timeOf(welcomed));
  EXPECT_TRUE(hp.waitForText("session: ended", 10s, hostLines)) << hp.text();
  EXPECT_EQ(lineOf(*last, "session: ended"), std::string::npos) << last->text();

  figure("client killed: the host saw the end after " + std::to_string(detectMs / 1000) + " s; threads " +
         std::to_string(threadsIdle) + " idle, " + std::to_string(threadsStreaming) + " streaming, " +
         std::to_string(threadsAfter) + " after; the device back in a session " + std::to_string(againMs / 1000) +
         " s after its relaunch, " + std::to_string(replaceMs / 1000) + " s when the dead session was not yet noticed");
}

// The service drops a killed host's room at once; with that and a connection that hears nothing
// more, the client says it lost the host within seconds, long before the link's idle time-out.
TEST_F(PeerFaults, AKilledHostIsLostWithinFiveSecondsAndRetriedOnTheReconnectSchedule) {
  startService();
  auto h = host({"--source", "test-pattern", "--auto-approve-pairing"});
  auto c = appClient({"--link", h->link});
  ASSERT_TRUE(c->waitForText("session: welcome from ", 20s)) << c->text() << (*h)->text();
  const auto killedAt = Clock::now();
  (*h)->signal(SIGKILL);

  // The waiting screen with its attempts, then the final message.
  std::vector<Clock::time_point> attempts;
  for (int n = 1; n <= 5; ++n) {
    std::size_t at = 0;
    ASSERT_TRUE(c->waitForText("was lost. Reconnecting (" + std::to_string(n) + " of 5)", n == 1 ? 45s : 30s, 0, &at))
        << c->text();
    attempts.push_back(c->timeOf(at));
  }
  std::size_t at = 0;
  auto message = c->waitForText("message: Could not reconnect to ", 30s, 0, &at);
  ASSERT_TRUE(message) << c->text();
  attempts.push_back(c->timeOf(at));
  EXPECT_NE(lineOf(*c, "session: lost; reconnecting"), std::string::npos) << c->text();

  const double detectMs = msBetween(killedAt, attempts[0]);
  EXPECT_LT(detectMs, 5000);
  // Each attempt waits its turn of 0.5, 1, 2, 4 and 8 s (plus the attempt itself).
  const double waits[] = {0.5, 1, 2, 4, 8};
  std::string gaps;
  for (std::size_t i = 0; i < 5; ++i) {
    const double gap = msBetween(attempts[i], attempts[i + 1]) / 1000;
    gaps += (i ? ", " : "") + std::to_string(gap);
    EXPECT_GE(gap, waits[i] * 0.7) << "attempt " << i + 1;
    EXPECT_LT(gap, waits[i] + 6) << "attempt " << i + 1;
  }
  figure("host killed: the client showed the loss after " + std::to_string(detectMs / 1000) +
         " s; attempts spaced " + gaps + " s; then \"" + message->substr(message->find("Could")) + "\"");
}

// ---------------------------------------------------------------------------------------------
// The service dies and comes back

TEST_F(PeerFaults, TheServiceDyingLeavesADirectSessionStreamingAndTheHostRegistersAgainWhenItReturns) {
  startService();
  auto h = host({"--source", "test-pattern", "--auto-approve-pairing"});
  vztest::TempDir device;
  {
    // This device pairs now; the host's next run opens a link nobody has claimed.
    auto pairing = vztest::testClient(h->link, "Desk", {"--quiet-frames", "--identity", device.path().string()});
    ASSERT_TRUE(pairing->waitForText("connected ", 20s)) << pairing->text() << (*h)->text();
  }
  h->restart();
  ASSERT_TRUE(h->link.starts_with("vuzorud://pair?")) << (*h)->text();
  auto& hp = **h;
  auto c = vztest::testClient("saved", "Desk", {"--quiet-frames", "--identity", device.path().string()});
  c->write("send " + vztest::hello("Desk", {}));
  ASSERT_TRUE(vztest::waitControl(*c, ControlMessage::Kind::welcome, 20s)) << c->text() << hp.text();
  ASSERT_TRUE(hp.waitForText("session: path loopback", 20s)) << hp.text();
  // A steady stream: two seconds of pictures after the first ten.
  ASSERT_TRUE(vztest::waitUntil([&] { return decodedAfter(*c, 0).size() > 10; }, 60s)) << c->text();
  std::this_thread::sleep_for(2s);

  const auto linesAtKill = hp.lines().size();
  const auto clientAtKill = c->lines().size();
  const auto killedAt = Clock::now();
  killService();
  std::size_t lost = 0;
  ASSERT_TRUE(hp.waitForText("link: service not connected", 15s, linesAtKill, &lost)) << hp.text();
  const double lostMs = msBetween(killedAt, hp.timeOf(lost));

  // Five seconds without the service: the pictures keep coming on the same session, in those
  // seconds and after them. How evenly is a figure (a loaded machine decides it), not a check.
  const auto decodedSince = [&](Clock::time_point t) {
    const auto all = decodedAfter(*c, clientAtKill);
    return std::count_if(all.begin(), all.end(), [&](auto d) { return d > t; });
  };
  EXPECT_TRUE(vztest::waitUntil([&] { return decodedSince(killedAt + 5s) > 0; }, 60s)) << c->text();
  const auto before = longestGapMs(decodedAfter(*c, 0), killedAt - 2s, killedAt);
  const auto without = longestGapMs(decodedAfter(*c, clientAtKill), killedAt, killedAt + 5s);
  const auto inFive = decodedSince(killedAt) - decodedSince(killedAt + 5s);
  EXPECT_GT(inFive, 0) << c->text();
  EXPECT_EQ(lineOf(*c, "closed ", clientAtKill), std::string::npos) << c->text();

  // Back: the host registers by itself, and a new device pairs and connects through it.
  const auto restartedAt = Clock::now();
  restartService();
  std::size_t back = 0;
  ASSERT_TRUE(hp.waitForText("link: service connected", 20s, lost, &back)) << hp.text();
  const double backMs = msBetween(restartedAt, hp.timeOf(back));
  auto newcomer = vztest::testClient(h->link, "Tablet", {"--quiet-frames"});
  EXPECT_TRUE(newcomer->waitForText("connected ", 20s)) << newcomer->text() << hp.text();
  EXPECT_EQ(lineOf(*c, "closed ", clientAtKill), std::string::npos) << c->text();

  figure("service killed under a direct session: the host showed it lost after " + std::to_string(lostMs / 1000) +
         " s; " + std::to_string(inFive) + " pictures decoded in 5 s without it, longest gap " +
         std::to_string(without) + " ms (" + std::to_string(before) + " ms before)" +
         "; registered again " + std::to_string(backMs / 1000) + " s after the restart");
}

TEST_F(PeerFaults, TheServiceDyingEndsARelayedSessionAsTimedOutAndTheClientReconnectsWhenItReturns) {
  ASSERT_NO_FATAL_FAILURE(startRelayedSession());
  auto& hp = **h;

  const auto killedAt = Clock::now();
  killService();
  EXPECT_TRUE(hp.waitForText("link: service not connected", 15s)) << hp.text();
  std::size_t lost = 0;
  ASSERT_TRUE(c->waitForText("was lost. Reconnecting (1 of 5)", 45s, 0, &lost)) << c->text();
  const double lostMs = msBetween(killedAt, c->timeOf(lost));

  // Back while the client is retrying: the host registers within its longest back-off
  // (at most 12.5 s), before the client's last attempt (15.5 s of waits).
  const auto restartedAt = Clock::now();
  restartService();
  EXPECT_TRUE(hp.waitForText("session: closed (timed_out)", 15s)) << hp.text();
  std::size_t back = 0;
  auto reconnected = c->waitForText("session: reconnected at attempt ", 40s, lost, &back);
  ASSERT_TRUE(reconnected) << c->text() << hp.text();
  const double backMs = msBetween(restartedAt, c->timeOf(back));
  EXPECT_TRUE(c->waitForText("session: welcome from ", 10s, lost)) << c->text();

  figure("service killed under a relayed session: the client lost it after " + std::to_string(lostMs / 1000) +
         " s and was back " + std::to_string(backMs / 1000) + " s after the restart (" +
         reconnected->substr(reconnected->find("attempt")) + ")");
}

// The service restarts under a relayed session and the host is slow to come back (paused until
// after the client found its room empty): the session waits for it as long as the connection's
// idle time-out allows and streams on. Its host killed after that, with the service up, is
// lost within seconds.
TEST_F(PeerFaults, ARelayedSessionOutlivesAServiceRestartItsHostIsSlowToRejoinYetEndsSoonAfterTheHostDies) {
  ASSERT_NO_FATAL_FAILURE(startRelayedSession());
  auto& hp = **h;

  const auto clientAtCut = c->lines().size();
  const auto hostAtCut = hp.lines().size();
  hp.signal(SIGSTOP);
  killService();
  std::this_thread::sleep_for(5s);  // the cut
  restartService();
  std::this_thread::sleep_for(4s);  // the client's rejoins find no host meanwhile
  hp.signal(SIGCONT);
  ASSERT_TRUE(hp.waitForText("link: service connected", 20s, hostAtCut)) << hp.text();
  // Streaming again: the client's statistics count pictures.
  const auto clientBack = c->lines().size();
  const auto showsPictures = [&] {
    const auto lines = c->lines();
    for (std::size_t i = clientBack; i < lines.size(); ++i)
      if (const auto at = lines[i].find("stats: "); at != std::string::npos && std::atoi(lines[i].c_str() + at + 7) > 0)
        return true;
    return false;
  };
  EXPECT_TRUE(vztest::waitUntil(showsPictures, 20s)) << c->text() << hp.text();
  EXPECT_EQ(lineOf(*c, "session: ended", clientAtCut), std::string::npos) << c->text();
  EXPECT_EQ(lineOf(*c, "session: lost", clientAtCut), std::string::npos) << c->text();
  EXPECT_EQ(lineOf(hp, "session: ended", hostAtCut), std::string::npos) << hp.text();

  const auto clientAtKill = c->lines().size();
  const auto killedAt = Clock::now();
  hp.signal(SIGKILL);
  std::size_t lost = 0;
  ASSERT_TRUE(c->waitForText("was lost. Reconnecting (1 of 5)", 45s, clientAtKill, &lost)) << c->text();
  const double lostMs = msBetween(killedAt, c->timeOf(lost));
  EXPECT_LT(lostMs, 5000);
  figure("relayed session: outlived a 5 s service restart with its host 9 s away; lost " +
         std::to_string(lostMs / 1000) + " s after the host was killed");
}

}  // namespace
