// The host and client roles of the executable over the real transport: QUIC through the
// project's rendezvous service on loopback. The host opens pairing and shows its link as a QR
// code; the client pairs from it while both show the same code; the owner's answer (or the
// development build's automatic approval) lets it in; video, keys, sound and the client's
// statistics cross, first over the service's relay and then over loopback unless the relay is forced; the
// client comes back later by its saved host alone; the close reasons of both sides cross (the
// host's "bye" before its link stops); a host that stops answering is reconnected to.
#include <gtest/gtest.h>
#include <signal.h>

#include <QImage>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/e2e/HostLink.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/XClient.h"  // X11 last: its macros clash with kit names

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace transport_e2e_test {

using namespace std::chrono_literals;
using vztest::LineProcess;

namespace {

// The index of the first line with `text`, or npos.
std::size_t lineOf(LineProcess& p, const std::string& text) {
  std::size_t at = std::string::npos;
  p.waitForText(text, 0ms, 0, &at);
  return at;
}

// The six digits after `marker` in the first line that has it.
std::string codeAfter(LineProcess& p, const std::string& marker, std::chrono::milliseconds limit) {
  auto line = p.waitForText(marker, limit);
  if (!line) return {};
  return line->substr(line->find(marker) + marker.size(), 6);
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vztest::haveProgram("Xvfb") || !vztest::haveProgram("zbarimg")) GTEST_SKIP() << "Xvfb or zbarimg missing";
    ASSERT_TRUE(x.ready());
    service = std::make_unique<vztest::ServiceProcess>();
  }
  std::unique_ptr<vztest::HostProcess> host(std::vector<std::string> args) {
    auto h = vztest::serviceHost(x.name(), std::move(args), service->base_url());
    EXPECT_TRUE(h->link.starts_with("vuzorud://pair?")) << h->link << (*h)->text();
    return h;
  }
  std::unique_ptr<LineProcess> client(std::vector<std::string> args) {
    return vztest::appClient(x.name(), clientHome / "state", service->base_url(), "Laptop", std::move(args));
  }

  vztest::XServer x{1280, 720};
  std::unique_ptr<vztest::ServiceProcess> service;
  vztest::TempDir clientHome;
};

TEST_F(Transport, OwnerApprovesTheCodeBothShowThenPictureAndKeysCrossAndTheClientsCloseReachesTheHost) {
  vztest::XClient painter;
  ASSERT_TRUE(painter.ok());
  const Window target = painter.focusedTarget(0x336699, 1280, 720);
  vztest::Blinker moving(target, 1264, 0);  // a still screen would send one picture

  auto h = host({"--source", "display", "--answer-pairing", "approve", "--answer-after", "0.5"});
  auto& hp = **h;
  const auto png = (clientHome / "frame.png").string();
  auto c = client({"--link", h->link, "--snapshot-frame", png, "--press-after", "3", "--press", "0x04",
                   "--exit-after", "12"});

  // The same code on both sides, and the owner's approval of it.
  const auto shown = codeAfter(*c, "both show ", 15s);
  ASSERT_EQ(shown.size(), 6u) << c->text();
  EXPECT_EQ(codeAfter(hp, "asks to pair, code ", 10s), shown) << hp.text();
  EXPECT_TRUE(hp.waitForText("pairing: approved Laptop", 5s)) << hp.text();
  ASSERT_TRUE(c->waitForText("pairing: paired with ", 10s)) << c->text();
  ASSERT_TRUE(c->waitForText("session: welcome from ", 10s)) << c->text() << hp.text();

  // The session starts on the relay and moves to loopback, on both sides.
  for (LineProcess* p : {c.get(), &hp}) {
    ASSERT_TRUE(p->waitForText("session: path loopback", 10s)) << p->text();
    EXPECT_LT(lineOf(*p, "session: path relay"), lineOf(*p, "session: path loopback"));
  }

  // Decoded pictures of the host's screen.
  ASSERT_TRUE(c->waitForText("snapshot: picture 30", 15s)) << c->text();
  QImage shot(QString::fromStdString(png));
  ASSERT_FALSE(shot.isNull());
  QColor mid = shot.pixelColor(shot.width() / 2, shot.height() / 2);
  EXPECT_NEAR(mid.red(), 0x33, 8);
  EXPECT_NEAR(mid.green(), 0x66, 8);
  EXPECT_NEAR(mid.blue(), 0x99, 8);

  // The scripted key reaches the host's X server; the client's statistics reach the host.
  EXPECT_TRUE(painter.keyPressArrives("a", 10s)) << c->text();
  EXPECT_TRUE(hp.waitFor([](const std::string& l) { return l.find("stats: ") != std::string::npos &&
                                                           l.find("| client: ") != std::string::npos; },
                         10s))
      << hp.text();

  // The client leaves: the host hears its bye (and closes), or, when the client's close 0.15 s
  // later overtakes the bye under load (QUIC drops stream data not yet sent when a connection
  // closes), sees the close as the peer's.
  ASSERT_TRUE(c->waitForText("exit-after 12.0s reached; quitting", 20s)) << c->text();
  EXPECT_EQ(c->wait(6s), 0);
  EXPECT_TRUE(hp.waitFor(
      [](const std::string& l) {
        return l.find("session: client said bye (the client closed the session)") != std::string::npos ||
               l.find("session: closed (closed_by_peer)") != std::string::npos;
      },
      5s))
      << hp.text();
  EXPECT_TRUE(hp.waitForText("session: ended", 5s)) << hp.text();
}

TEST_F(Transport, ARelayedOnlySessionStreamsAndTheClientComesBackByItsSavedHostToTheHostsGoodbye) {
  auto h = host({"--source", "test-pattern", "--force-relay", "--auto-approve-pairing"});
  auto& hp = **h;
  {
    // The relay carries the test pattern at the client's 2560x1600 default: however long a busy
    // machine takes for 30 pictures of it, then the user quits.
    auto c = client({"--link", h->link, "--force-relay", "--snapshot-frame", (clientHome / "f.png").string()});
    ASSERT_TRUE(c->waitForText("pairing: paired with ", 15s)) << c->text() << hp.text();
    ASSERT_TRUE(c->waitForText("snapshot: picture 30", 120s)) << c->text();
    EXPECT_TRUE(hp.waitForText("session: path relay", 1s)) << hp.text();
    c->signal(SIGINT);
    EXPECT_EQ(c->wait(20s), 0) << c->text();
    EXPECT_EQ(lineOf(*c, "session: path loopback"), std::string::npos) << c->text();
    EXPECT_EQ(lineOf(hp, "session: path loopback"), std::string::npos) << hp.text();
    EXPECT_TRUE(hp.waitForText("pairing: 1 paired device(s) saved: Laptop", 1s)) << hp.text();
  }

  // The same device later: no link, no pairing, the saved host by its id.
  std::size_t before = hp.lines().size();
  ASSERT_EQ(h->deviceID.size(), 64u) << hp.text();
  auto again = client({"--host", h->deviceID, "--force-relay"});
  ASSERT_TRUE(again->waitForText("session: welcome from ", 15s)) << again->text() << hp.text();
  EXPECT_EQ(lineOf(*again, "pairing: "), std::string::npos) << again->text();
  EXPECT_TRUE(hp.waitForText("session: Laptop connected", 5s, before)) << hp.text();
  EXPECT_FALSE(hp.waitForText("pairing: ", 0ms, before)) << hp.text();

  // The host quits: the client shows the host's reason and does not reconnect.
  hp.signal(SIGINT);
  EXPECT_TRUE(again->waitForText("message: The host ended the session: host quitting", 10s)) << again->text();
  EXPECT_EQ(hp.wait(10s), 0) << hp.text();
  EXPECT_EQ(lineOf(*again, "session: lost; reconnecting"), std::string::npos) << again->text();
}

TEST_F(Transport, TheHostsSoundCrossesAsDatagramsToTheKitsClientLink) {
  auto h = host({"--source", "test-pattern", "--test-sound", "--auto-approve-pairing"});
  const auto received = (clientHome / "sound.raw").string();
  auto c = vztest::testClient(h->link, "Tablet", {"--quiet-frames", "--sound", received});
  c->write("send " + vztest::hello("Tablet", {"audio"}));
  ASSERT_TRUE(vztest::waitControl(*c, zuzoze::ControlMessage::Kind::welcome, 15s)) << c->text() << (*h)->text();
  c->write("send " + vztest::json(zuzoze::ControlMessage::audio(true)));
  ASSERT_TRUE(c->waitForText("sound ", 10s)) << c->text() << (*h)->text();
  // Two seconds of the test tone (loud and quiet half-seconds), decoded from the Opus packets.
  std::vector<std::int16_t> pcm;
  vztest::waitUntil([&] {
    std::ifstream in(received, std::ios::binary);
    pcm.clear();
    for (std::int16_t v; in.read(reinterpret_cast<char*>(&v), 2);) pcm.push_back(v);
    return pcm.size() > 2 * 48000;
  }, 10s);
  ASSERT_GT(pcm.size(), 2u * 48000) << c->text();
  int peak = 0;
  for (auto v : pcm) peak = std::max(peak, std::abs(int(v)));
  EXPECT_GT(peak, 3000);
}

TEST_F(Transport, APairingTheOwnerDeniesEndsOnTheClientWithTheReason) {
  auto h = host({"--source", "test-pattern", "--answer-pairing", "deny", "--answer-after", "0.2"});
  auto c = client({"--link", h->link});
  ASSERT_TRUE((*h)->waitForText("pairing: denied Laptop", 15s)) << (*h)->text() << c->text();
  auto message = c->waitForText("message: ", 10s);
  ASSERT_TRUE(message) << c->text();
  EXPECT_NE(message->find("denied"), std::string::npos) << *message;
  EXPECT_EQ(lineOf(*c, "session: welcome from "), std::string::npos);
  EXPECT_EQ(lineOf(**h, "paired device(s) saved"), std::string::npos);
}

TEST_F(Transport, AHostThatStopsAnsweringTimesOutAndTheClientReconnects) {
  auto h = host({"--source", "test-pattern", "--auto-approve-pairing"});
  auto& hp = **h;
  auto c = client({"--link", h->link});
  ASSERT_TRUE(c->waitForText("session: welcome from ", 15s)) << c->text() << hp.text();
  hp.signal(SIGSTOP);
  // The QUIC idle time-out (20 s) ends the session as timed out.
  const bool lost = c->waitForText("session: lost; reconnecting", 30s).has_value();
  hp.signal(SIGCONT);
  ASSERT_TRUE(lost) << c->text();
  EXPECT_TRUE(c->waitForText("session: reconnected at attempt ", 20s)) << c->text() << hp.text();
  std::size_t at = 0;
  c->waitForText("session: lost; reconnecting", 0ms, 0, &at);
  EXPECT_TRUE(c->waitForText("session: welcome from ", 10s, at)) << c->text();
}

}  // namespace

}  // namespace transport_e2e_test
