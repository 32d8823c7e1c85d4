// The streaming session over a fake link, with the test pattern as its picture and a recording
// input connection: hello and negotiation, the order of what is sent, dispatch rules, drops.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/host/services/HostWindows.h"
#include "app/host/session/StreamingSession.h"
#include "base/ThreadRole.h"
#include "kit/link/FakeLinkSession.h"
#include "kit/media/VideoFrame.h"
#include "kit/media/WallClock.h"
#include "platform/FakeDesktopInput.h"
#include "tests/app/host/LogLines.h"
#include "tests/app/host/Pump.h"
#include "tests/app/host/SessionRig.h"
#include "tests/support/TempDir.h"

using namespace vzhost;
using namespace zuzoze;
using namespace std::chrono_literals;
using vztest::pumpUntil;
using vztest::Rig;
using vztest::kinds;

namespace {

ClientHello hello(std::vector<std::string> features, std::optional<std::uint32_t> extra = std::nullopt,
                  std::int64_t version = 1, std::vector<std::string> codecs = {"hevc"}) {
  return ClientHello(version, "Laptop", Viewport{640, 360, 1.0, "window"}, std::move(codecs), std::move(features),
                     "linux", extra);
}

}  // namespace

TEST(StreamingSession, MainHelloIsWelcomedThenWakeThenDisplaysThenFrames) {
  vztest::LogLines log;
  Rig rig;
  rig.send(ControlMessage::hello(hello({"displays", "privacyScreen", "gamepad", "clipboard", "pen"})));
  ASSERT_TRUE(rig.waitSent(ControlMessage::Kind::displays));
  auto sent = rig.sent();
  ASSERT_GE(sent.size(), 3u);
  const auto k = kinds(sent);
  EXPECT_EQ((std::vector<ControlMessage::Kind>(k.begin(), k.begin() + 3)),
            (std::vector<ControlMessage::Kind>{ControlMessage::Kind::welcome, ControlMessage::Kind::wakeInfo,
                                               ControlMessage::Kind::displays}));
  const auto& welcome = sent[0].as<HostWelcome>();
  // No privacy screen on X11, no clipboard without a watcher, never gamepads.
  EXPECT_EQ(welcome.features, (std::vector<std::string>{"displays", "pen"}));
  EXPECT_EQ(welcome.platform, "linux");
  EXPECT_EQ(welcome.hostName, "Host");
  EXPECT_EQ(welcome.stream.width, 640);
  EXPECT_EQ(welcome.stream.height, 360);
  EXPECT_EQ(welcome.stream.generation, 1);
  EXPECT_FALSE(welcome.stream.hdr.has_value());
  const auto& list = sent[2].as<DisplayList>();
  EXPECT_EQ(list.current, 1u);
  ASSERT_EQ(list.displays.size(), 2u);
  EXPECT_FALSE(list.displays[1].virtualDisplay.has_value());
  // The first frame is a keyframe, numbered 0.
  ASSERT_TRUE(pumpUntil([&] { return !rig.link->sentVideo().empty(); }));
  auto first = VideoFrame::decode(rig.link->sentVideo().front().bytes);
  EXPECT_TRUE(first.isKeyframe());
  EXPECT_EQ(first.frameNumber, 0u);
  EXPECT_EQ(log.count("session: features displays, pen (linux)"), 1);
}

TEST(StreamingSession, HellosThatCannotBeServedGetAByeWithTheReason) {
  struct Case {
    ClientHello hello;
    std::string reason;
  } cases[] = {
      {hello({}, std::nullopt, 2), "protocol version 2 not supported (host speaks 1)"},
      {hello({}, std::nullopt, 1, {}), "client does not decode HEVC"},
      {hello({}, std::nullopt, 1, {"h264"}), "client does not decode HEVC"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.send(ControlMessage::hello(c.hello));
    auto bye = rig.waitSent(ControlMessage::Kind::bye);
    ASSERT_TRUE(bye) << c.reason;
    EXPECT_EQ(bye->as<std::string>(), c.reason);
    EXPECT_FALSE(rig.waitSent(ControlMessage::Kind::welcome, 0ms));
    EXPECT_TRUE(pumpUntil([&] { return rig.link->isClosed(); }));
  }
}

TEST(StreamingSession, ExtraDisplaySessionGetsTheReducedOfferAndNoWakeOrList) {
  Rig rig;
  rig.host->admission = [](const ClientHello& h) { return StreamingSession::Admission::extra(*h.extraDisplay); };
  rig.send(ControlMessage::hello(hello({"displays", "privacyScreen", "quality"}, 2)));
  auto welcome = rig.waitSent(ControlMessage::Kind::welcome);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->as<HostWelcome>().features, (std::vector<std::string>{"quality"}));
  EXPECT_EQ(rig.session->extraDisplay(), 2u);
  std::this_thread::sleep_for(100ms);
  auto k = kinds(rig.sent());
  EXPECT_EQ(std::count(k.begin(), k.end(), ControlMessage::Kind::wakeInfo), 0);
  EXPECT_EQ(std::count(k.begin(), k.end(), ControlMessage::Kind::displays), 0);
  // The test pattern stands in for display 2 with its frame.
  EXPECT_EQ(welcome->as<HostWelcome>().stream.desktopWidth, 800);
}

// Covers offered at start are granted per session, when it begins: a session whose covers
// cannot be put up now (another host covers the display) is told it has none, and ends as a
// session without them.
TEST(StreamingSession, ThePrivacyScreenIsGrantedOnlyWhenTheCoversGoUp) {
  struct Covers final : PrivacyCovers {
    bool answer = true;
    std::atomic<int> begun{0}, ended{0}, others{0};
    bool canCover() override { return true; }
    bool begin(bool) override { return ++begun, answer; }
    void end() override { ++ended; }
    void otherSessionEnded() override { ++others; }
  };
  for (const bool up : {true, false}) {
    SCOPED_TRACE(up ? "covered" : "refused");
    vztest::LogLines log;
    auto covers = std::make_shared<Covers>();
    covers->answer = up;
    {
      Rig rig({}, CaptureSourceKind::testPattern, [&](vztest::SessionEnv& e) { e.covers = covers; });
      rig.send(ControlMessage::hello(hello({"privacyScreen", "pen"})));
      auto welcome = rig.waitSent(ControlMessage::Kind::welcome);
      ASSERT_TRUE(welcome);
      const std::vector<std::string> told =
          up ? std::vector<std::string>{"privacyScreen", "pen"} : std::vector<std::string>{"pen"};
      EXPECT_EQ(welcome->as<HostWelcome>().features, told);
      EXPECT_EQ(log.count("session: privacy screen not granted: the monitors cannot be covered now"), up ? 0 : 1);
    }
    EXPECT_EQ(covers->begun, 1);
    EXPECT_EQ(covers->ended, up ? 1 : 0);
    EXPECT_EQ(covers->others, up ? 0 : 1);
  }
}

TEST(StreamingSession, AnExtraDisplayThatIsNotListedEndsTheSession) {
  Rig rig;
  rig.host->admission = [](const ClientHello&) { return StreamingSession::Admission::extra(77); };
  rig.send(ControlMessage::hello(hello({}, 77)));
  auto bye = rig.waitSent(ControlMessage::Kind::bye);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->as<std::string>(), "display 77 is not there");
}

TEST(StreamingSession, AbsolutePointerDatagramsAreTakenOnlyWhenNewer) {
  Rig rig;
  rig.send(ControlMessage::hello(hello({})));
  ASSERT_TRUE(rig.waitSent(ControlMessage::Kind::welcome));
  rig.posted->take();
  // Each datagram has a place of its own, a tenth of the width after the one before, so the moves
  // show which were taken: 10, 11 and 12 (the first, fourth and sixth); 9, the second 10 and 32780
  // (older as signed 16-bit) never.
  const std::uint16_t sequences[] = {10, 9, 10, 11, 32780, 12};
  for (int i = 0; i < 6; ++i)
    rig.link->deliver(LinkEvent::datagram(
        Datagram{sequences[i], datagram::PointerAbsolute{NormalizedPoint::fromFractions(0.1 * (i + 1), 0.5)}}.encoded()));
  rig.send(ControlMessage::ping(ClockPing{1, 0}));  // a marker: datagrams before it are handed over
  ASSERT_TRUE(rig.waitSent(ControlMessage::Kind::pong));
  const double width = 1280;  // the rig's desktop
  std::vector<int> taken;  // each move's datagram, counted from 1
  std::vector<std::string> moves;
  ASSERT_TRUE(vztest::waitUntil([&] {
    for (auto& e : rig.posted->take()) {
      int x = -1, y = -1;
      if (std::sscanf(e.c_str(), "move %d %d", &x, &y) != 2) continue;
      moves.push_back(e);
      taken.push_back(int(std::lround(x / width * 10)));
    }
    return !taken.empty() && taken.back() == 6;
  })) << ::testing::PrintToString(moves);
  // Moves still waiting when a newer one came may be merged into it: the newest place wins.
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_TRUE(taken[i] == 1 || taken[i] == 4 || taken[i] == 6) << ::testing::PrintToString(moves);
    if (i > 0) {
      EXPECT_GT(taken[i], taken[i - 1]) << ::testing::PrintToString(moves);
    }
  }
}

TEST(StreamingSession, WheelAndRawMotionNeedTheMouseFeature) {
  Rig rig;
  rig.send(ControlMessage::hello(hello({"displays"})));
  ASSERT_TRUE(rig.waitSent(ControlMessage::Kind::welcome));
  rig.posted->take();
  rig.link->deliver(LinkEvent::datagram(Datagram{1, datagram::Wheel{0, -240}}.encoded()));
  rig.send(ControlMessage::ping(ClockPing{2, 0}));
  ASSERT_TRUE(rig.waitSent(ControlMessage::Kind::pong));
  EXPECT_TRUE(rig.posted->take().empty());
}

TEST(StreamingSession, ControlMessagesAreAnsweredOrLoggedNeverFatal) {
  vztest::LogLines log;
  Rig rig;
  rig.link->deliver(LinkEvent::control(toBytes("{\"t\":\"nope\"")));
  rig.send(ControlMessage::welcome(HostWelcome{}));
  rig.send(ControlMessage::ping(ClockPing{9, 1234}));
  auto pong = rig.waitSent(ControlMessage::Kind::pong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->as<ClockPong>().id, 9u);
  EXPECT_EQ(pong->as<ClockPong>().clientTime, 1234);
  EXPECT_GT(pong->as<ClockPong>().hostTime, 0);
  EXPECT_EQ(log.count("session: bad control message: ", true), 1);
  EXPECT_EQ(log.count("session: unexpected welcome from client"), 1);
}

TEST(StreamingSession, ARefusedSendOwesAKeyframeLeavesAGapAndCutsTheBitrate) {
  vztest::LogLines log;
  HostOptions options;
  options.fps = 30;
  Rig rig(options);
  rig.send(ControlMessage::hello(ClientHello(1, "Laptop", Viewport{1280, 720, 1.0, "window"}, {"hevc"}, {}, "linux")));
  ASSERT_TRUE(pumpUntil([&] { return rig.link->sentVideo().size() >= 3; }));
  const auto before = rig.session->summary().stream->bitrate;
  // The link refuses until a send has been refused (a loaded machine may encode slower than a
  // fixed window), then takes frames again.
  rig.link->setDropVideo(true);
  ASSERT_TRUE(pumpUntil([&] { return rig.session->summary().droppedSends >= 1; }));
  rig.link->setDropVideo(false);
  const auto sentBefore = rig.link->sentVideo().size();
  ASSERT_TRUE(pumpUntil([&] { return rig.link->sentVideo().size() >= sentBefore + 3; }));
  auto video = rig.link->sentVideo();
  std::vector<VideoFrame> frames;
  for (auto& v : video) frames.push_back(VideoFrame::decode(v.bytes));
  bool gap = false;
  for (std::size_t i = 1; i < frames.size(); ++i)
    if (frames[i].frameNumber != frames[i - 1].frameNumber + 1) {
      gap = true;
      EXPECT_TRUE(frames[i].isKeyframe());
    }
  EXPECT_TRUE(gap);
  // The cut is logged with the rate it set; the rate itself climbs back 3 s later, which a busy
  // machine may have let pass by now.
  const std::string cutTo = "keyframe requested, bitrate cut to ";
  std::optional<long long> cutKbps;
  EXPECT_TRUE(pumpUntil([&] {
    for (const auto& l : log.all())
      if (const auto at = l.find(cutTo); at != std::string::npos) {
        cutKbps = std::stoll(l.substr(at + cutTo.size()));
        return true;
      }
    return false;
  }));
  EXPECT_LE(cutKbps.value_or(0) * 1000, static_cast<long long>(before) * 7 / 10);
}

// The host's own close is logged as this host's, also when the client answers it with a bye
// of its own or closes the connection first.
TEST(StreamingSession, AnEndThisHostStartedIsLoggedAsTheHosts) {
  for (const bool answered : {true, false}) {
    vztest::LogLines log;
    auto rig = std::make_unique<Rig>();
    rig->send(ControlMessage::hello(hello({})));
    ASSERT_TRUE(rig->waitSent(ControlMessage::Kind::welcome));
    rig->session->close("host quitting");
    if (answered)
      rig->send(ControlMessage::bye("the client closed the session"));
    else
      rig->link->end("closed_by_peer");
    ASSERT_TRUE(pumpUntil([&] { return rig->ended == 1; })) << answered;
    EXPECT_EQ(log.count("session: client said bye (", true), 0) << answered;
    EXPECT_EQ(log.count("session: closed by this host (host quitting)"), 1) << answered;
  }
}

TEST(StreamingSession, ByeFromTheClientClosesWithoutAnswerAndEndsOnce) {
  vztest::LogLines log;
  auto rig = std::make_unique<Rig>();
  rig->send(ControlMessage::bye("done"));
  ASSERT_TRUE(pumpUntil([&] { return rig->ended == 1; }));
  EXPECT_TRUE(rig->link->isClosed());
  EXPECT_FALSE(rig->waitSent(ControlMessage::Kind::bye, 0ms));
  EXPECT_EQ(log.count("session: client said bye (done)"), 1);
  EXPECT_EQ(log.count("session: closed by the client (done)"), 1);
  rig->session->close("again");  // a later close sends nothing more and ends nothing twice
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig->ended, 1);
}

TEST(StreamingSession, StatisticsLineNamesEachFigureWithItsUnit) {
  EXPECT_EQ(SessionStatistics::line("1920x1080 display", 60, 30000, 4.2, 0, 12.3, std::nullopt),
            "stats: 1920x1080 display, 60.0 fps, 30000 kbps, encode 4.2 ms, dropped 0, rtt 12.3 ms");
  StatsReport client;
  client.fps = 59.8;
  client.codecMs = 3.1;
  client.frameAgeMs = 41.0;
  EXPECT_EQ(SessionStatistics::line("no stream", 0, 0, std::nullopt, 2, std::nullopt, client),
            "stats: no stream, 0.0 fps, 0 kbps, encode 0.0 ms, dropped 2, rtt - | client: 59.8 fps, decode 3.1 ms, "
            "frame age 41.0 ms");
}

TEST(StreamingSession, DisplayPreviewIsSentAgainOnlyForAVisibleChange) {
  const std::vector<std::uint8_t> known(640 * 400, 100);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> now;
    bool sent;
  } cases[] = {
      {"the same picture", known, false},
      {"every pixel within the tolerance of 10", std::vector<std::uint8_t>(known.size(), 110), false},
      {"one pixel past it", known, true},
      {"another size", std::vector<std::uint8_t>(320 * 200, 100), true},
  };
  cases[2].now[12345] = 111;
  for (const auto& c : cases) EXPECT_EQ(SessionServices::fingerprintChanged(known, c.now), c.sent) << c.what;
}

// A display showing a ticking clock in a corner of an otherwise still desktop: each tick reaches
// the client's small picture; once the clock stops, nothing more is sent.
TEST(StreamingSession, DisplayPreviewsFollowASmallClock) {
  std::atomic<int> seconds{0}, pictures{0};
  std::atomic<bool> ticking{true};
  Rig rig({}, CaptureSourceKind::testPattern, [&](vztest::SessionEnv& env) {
    env.sharingAwaited = [] { return false; };
    env.displayPicture = [&](const HostDisplay& d, int width) {
      QImage picture = DisplayPreviewer::plate(d.name, width, width * 9 / 16, 0.5);
      QPainter painter(&picture);
      QFont font;
      font.setPixelSize(9);
      painter.setFont(font);
      painter.setPen(Qt::white);
      ++pictures;
      const int now = ticking ? seconds++ : seconds.load();
      painter.drawText(QPoint(width - 40, width * 9 / 16 - 4), QString("10:%1").arg(now % 60, 2, 10, QChar('0')));
      return picture;
    };
  });
  rig.send(ControlMessage::hello(hello({"displays"})));
  ASSERT_TRUE(rig.waitSent(ControlMessage::Kind::welcome, 3s));
  rig.send(ControlMessage::displayPreviews(DisplayPreviewRequest{true, 640, 500}));
  auto previewsOf = [&](std::uint32_t id) {
    int n = 0;
    for (const auto& m : rig.sentOf(ControlMessage::Kind::displayPreview)) n += m.as<DisplayPreview>().id == id;
    return n;
  };
  EXPECT_TRUE(pumpUntil([&] { return previewsOf(1) >= 4; }, 30s)) << previewsOf(1) << " previews";
  ticking = false;
  // Two whole passes (two displays each) after the stop: the first may still carry the last tick.
  auto passes = [&](int n) {
    const int from = pictures;
    return pumpUntil([&] { return pictures >= from + 2 * n + 1; }, 30s);
  };
  ASSERT_TRUE(passes(2));
  const int settled = previewsOf(1);
  ASSERT_TRUE(passes(3));
  EXPECT_EQ(previewsOf(1), settled);
}

TEST(StreamingSession, AClickIsInjectedWhileTheMainThreadIsBusy) {
  Rig rig;
  rig.send(ControlMessage::hello(hello({"displays"})));
  ASSERT_TRUE(rig.waitSent(ControlMessage::Kind::displays));
  pumpUntil([] { return false; }, 200ms);  // the hello's main-thread work is done
  rig.posted->take();
  // The click starts focus following, which asks the main thread for the focused window; this
  // thread (the main thread) runs no events now, and the click must not wait for it.
  rig.send(ControlMessage::mouseButton(MouseButtonEvent{MouseButton::left, true, 1, {}}));
  // What the hello posted late on a busy machine may come first.
  std::vector<std::string> events;
  vztest::waitUntil(
      [&] {
        for (auto& e : rig.posted->take()) events.push_back(std::move(e));
        return std::find(events.begin(), events.end(), "button 1 down") != events.end();
      },
      3s);
  EXPECT_NE(std::find(events.begin(), events.end(), "button 1 down"), events.end()) << ::testing::PrintToString(events);
}

// Characters the desktop has no key for reach the client's user by name, each once; the host's
// log counts them and never names them (the text may be a password).
TEST(StreamingSession, TextTheDesktopCannotTypeIsNamedToTheClientOnly) {
  vztest::LogLines log;
  Rig rig;
  rig.posted->noKeyFor = U"€ß";
  rig.send(ControlMessage::hello(hello({})));
  ASSERT_TRUE(rig.waitSent(ControlMessage::Kind::welcome));
  rig.send(ControlMessage::text("a€b€ßc"));
  const auto notice = rig.waitSent(ControlMessage::Kind::notice);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->as<HostNotice>().untyped, "€ß");
  EXPECT_EQ(notice->as<HostNotice>().text.rfind("3 characters could not be typed", 0), 0u);
  EXPECT_EQ(log.count("input: 3 characters could not be typed", true), 1);
  EXPECT_EQ(log.count("€", true) + log.count("ß", true), 0);
}

// A request of a feature the client did not negotiate is dropped unanswered; with the feature
// it is answered.
TEST(StreamingSession, RequestsAreAnsweredOnlyForTheirNegotiatedFeature) {
  using K = ControlMessage::Kind;
  struct Case {
    const char* feature;
    ControlMessage request;
    K answer;
  };
  StreamQuality quality;
  quality.bitrate = 2'000'000;
  const std::vector<Case> cases{
      {"quality", ControlMessage::quality(quality), K::streamChanged},
      {"frameRate", ControlMessage::frameRate(30), K::streamChanged},
      {"dataSaver", ControlMessage::dataSaver(true), K::streamChanged},
      {"virtualDisplay", ControlMessage::virtualDisplay(VirtualDisplayState{}), K::virtualDisplay},
      {"windowList", ControlMessage::listWindows(), K::windows},
  };
  HostOptions options;
  options.testDisplays = 2;
  for (const bool negotiated : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.feature) + (negotiated ? " negotiated" : " not negotiated"));
      Rig rig(options);
      rig.send(ControlMessage::hello(hello(negotiated ? std::vector<std::string>{c.feature} : std::vector<std::string>{})));
      ASSERT_TRUE(rig.waitSent(K::welcome));
      ASSERT_TRUE(rig.settle());
      const auto before = rig.sentOf(c.answer).size();
      rig.send(c.request);
      ASSERT_TRUE(rig.settle());
      // Some are answered off the receive loop (the window list): wait for those.
      if (negotiated) EXPECT_TRUE(pumpUntil([&] { return rig.sentOf(c.answer).size() > before; }));
      else EXPECT_EQ(rig.sentOf(c.answer).size(), before);
    }
  }
}

// With test displays, Command-Tab brings the next fake window forward and still goes on as a key;
// without them, or without Command, the windows stay as they are.
TEST(StreamingSession, CommandTabCyclesTheFakeWindowsOnlyWithTestDisplays) {
  struct Case {
    int testDisplays;
    KeyModifiers modifiers;
    std::uint64_t front;  // the window in front afterwards
  };
  for (const auto& c : {Case{2, KeyModifiers::command, 4}, Case{2, {}, 1}, Case{0, KeyModifiers::command, 1}}) {
    SCOPED_TRACE(c.testDisplays);
    TestWindows::reset();
    HostOptions options;
    options.testDisplays = c.testDisplays;
    Rig rig(options);
    rig.send(ControlMessage::hello(hello({})));
    ASSERT_TRUE(rig.waitSent(ControlMessage::Kind::welcome));
    rig.posted->take();
    rig.send(ControlMessage::key(KeyEvent{43, true, c.modifiers}));
    rig.send(ControlMessage::key(KeyEvent{43, false, c.modifiers}));
    // The keys reach the desktop from the input thread, after the window brought forward on the
    // main actor, whose events this thread runs meanwhile.
    std::vector<std::string> events;
    EXPECT_TRUE(pumpUntil([&] {
      for (auto& e : rig.posted->take()) events.push_back(e);
      return std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("key ", 0) == 0; }) >= 2;
    })) << ::testing::PrintToString(events);
    EXPECT_EQ(TestWindows::list(vztest::twoDisplays()).front().id, c.front);
  }
  TestWindows::reset();
}

TEST(StreamingSession, WindowPreviewsAreAnsweredInOrderWhileTheWindowsChange) {
  HostOptions options;
  options.testDisplays = 2;
  TestWindows::reset();
  Rig rig(options);
  rig.send(ControlMessage::hello(hello({"windowList", "windowPreviews", "windowActions"})));
  ASSERT_TRUE(rig.waitSent(ControlMessage::Kind::welcome));
  // The previews read the fake windows while the main thread minimises and closes them.
  for (std::uint64_t id : {1, 2, 3, 4, 1, 2}) rig.send(ControlMessage::previewWindow(WindowPreviewRequest{id, 64}));
  rig.send(ControlMessage::windowAction(WindowAction{1, WindowAction::Kind::minimize}));
  rig.send(ControlMessage::windowAction(WindowAction{4, WindowAction::Kind::close}));
  std::vector<std::uint64_t> answered;
  ASSERT_TRUE(pumpUntil([&] {
    answered.clear();
    for (auto& m : rig.sentOf(ControlMessage::Kind::windowPreview)) answered.push_back(m.as<WindowPreview>().id);
    return answered.size() == 6;
  }));
  EXPECT_EQ(answered, (std::vector<std::uint64_t>{1, 2, 3, 4, 1, 2}));
  TestWindows::reset();
}

// The window requests wait for the desktop's answers on the main thread, at most 32 of them: a
// client that asks faster than the desktop answers has the rest dropped, and the log says so
// once.
TEST(StreamingSession, WindowRequestsWaitingForTheDesktopAreBounded) {
  HostOptions options;
  options.testDisplays = 2;
  TestWindows::reset();
  vztest::LogLines log;
  Rig rig(options);
  rig.send(ControlMessage::hello(hello({"windowList", "windowPreviews"})));
  ASSERT_TRUE(rig.waitSent(ControlMessage::Kind::welcome));
  ASSERT_TRUE(rig.settle());
  const auto answers = [&] {
    return rig.sentOf(ControlMessage::Kind::windows).size() + rig.sentOf(ControlMessage::Kind::windowPreview).size();
  };
  const auto before = answers();
  // The main thread runs no events until all of them were asked.
  for (std::uint64_t id = 1; id <= 20; ++id) {
    rig.send(ControlMessage::listWindows());
    rig.send(ControlMessage::previewWindow(WindowPreviewRequest{id % 4 + 1, 64}));
  }
  ASSERT_TRUE(rig.answersPing(10s));
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(answers() - before, 32u);
  EXPECT_EQ(log.count("session: the client asks for windows faster than they are answered; some requests are dropped"), 1);
  TestWindows::reset();
}

// Window previews, lists and actions asked as the session ends run before its end or not at all:
// none reads the session after it (the AddressSanitizer build tells).
TEST(StreamingSession, WindowWorkAskedAsTheSessionEndsGoesWithIt) {
  HostOptions options;
  options.testDisplays = 2;
  TestWindows::reset();
  for (int round = 0; round < 4; ++round) {
    Rig rig(options);
    rig.send(ControlMessage::hello(hello({"windowList", "windowPreviews", "windowActions"})));
    ASSERT_TRUE(rig.waitSent(ControlMessage::Kind::welcome));
    // Asked while the hello still waits for the main thread, or after it.
    if (round % 2) {
      ASSERT_TRUE(rig.settle());
    }
    for (std::uint64_t id : {1, 2, 3, 4}) rig.send(ControlMessage::previewWindow(WindowPreviewRequest{id, 64}));
    rig.send(ControlMessage::listWindows());
    rig.send(ControlMessage::windowAction(WindowAction{2, WindowAction::Kind::minimize}));
    rig.send(ControlMessage::previewWindow(WindowPreviewRequest{1, 64}));
  }  // the client goes while they wait for the main thread; the rig waits until no session is left
  TestWindows::reset();
}

// The session hands its injector to its input thread: the client's keys arrive there, and input
// that takes another way stops a development build.
TEST(StreamingSessionDeathTest, TheInjectorTakesInputOnlyFromTheSessionsInputThread) {
  if (!base::threadChecksOn()) GTEST_SKIP() << "the checks are on in development builds only";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Rig rig;
  rig.send(ControlMessage::hello(hello({})));
  ASSERT_TRUE(rig.waitSent(ControlMessage::Kind::welcome));
  ASSERT_TRUE(rig.settle());
  rig.posted->take();
  rig.send(ControlMessage::key(KeyEvent{4, true, {}}));
  rig.send(ControlMessage::key(KeyEvent{4, false, {}}));
  std::vector<std::string> events;
  EXPECT_TRUE(pumpUntil([&] {
    for (auto& e : rig.posted->take()) events.push_back(e);
    return events.size() >= 2;
  }));
  EXPECT_EQ(events, (std::vector<std::string>{"key 4 down", "key 4 up"}));
  EXPECT_DEATH(rig.session->injector()->handle(hostinput::Key{KeyEvent{4, true, {}}}),
               "thread rule broken: on its sequence only");
}

// While the desktop is slow, nothing the client sends holds up a ping: a window action waits
// for the main thread and then for the desktop to settle, a window list for the main thread, the
// client's clipboard for the desktop's answer whether input is trusted, a change of the display
// previews for the picture under way. The session's receive loop goes on meanwhile, so a ping
// sent after them is answered while the main thread and the desktop are still busy, and the rest
// follows once they are free.
TEST(StreamingSession, TheWindowsTheClipboardAndThePreviewsNeverHoldUpWhatTheClientSendsAfterThem) {
  // A desktop whose input connection never opens (no trust) and whose display pictures are
  // plates; once held, each call takes until released.
  struct SlowDesktop {
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    int waiting = 0, pictures = 0;  // calls that came while held; pictures made
    void pass() {
      std::unique_lock l(lock);
      if (held) ++waiting;
      changed.notify_all();
      changed.wait(l, [&] { return !held; });
    }
    void hold(bool on) {
      std::lock_guard g(lock);
      held = on;
      changed.notify_all();
    }
    int waitingNow() {
      std::lock_guard g(lock);
      return waiting;
    }
  };
  auto desktop = std::make_shared<SlowDesktop>();
  const auto adjust = [desktop](vztest::SessionEnv& env) {
    env.watchClipboard = true;
    env.displayPicture = [desktop](const HostDisplay& d, int width) {
      desktop->pass();
      {
        std::lock_guard g(desktop->lock);
        ++desktop->pictures;
      }
      return DisplayPreviewer::plate(d.name, width, width / 2, 0.5);
    };
  };
  const auto adjustInput = [desktop](InputInjector::Environment& e) {
    // The clock runs on two seconds a look, so trust is asked again every time.
    e.uptime = [t = std::make_shared<std::atomic<int>>(100)] { return double(*t += 2); };
    e.openInput = [desktop]() -> std::unique_ptr<platform::DesktopInput> {
      desktop->pass();
      return nullptr;
    };
  };
  HostOptions options;
  options.testDisplays = 2;
  TestWindows::reset();
  vztest::LogLines log;
  Rig rig(options, CaptureSourceKind::testPattern, adjust, adjustInput);
  rig.send(ControlMessage::hello(hello({"windowList", "windowActions", "clipboard", "displays"})));
  ASSERT_TRUE(rig.waitSent(ControlMessage::Kind::welcome));
  ASSERT_TRUE(rig.settle());
  rig.send(ControlMessage::displayPreviews(DisplayPreviewRequest{true, 64, 100}));
  ASSERT_TRUE(pumpUntil([&] {
    std::lock_guard g(desktop->lock);
    return desktop->pictures > 0;
  }));
  const auto lists = rig.sentOf(ControlMessage::Kind::windows).size();
  desktop->hold(true);
  // The preview's next pass lists the displays on the main thread first.
  ASSERT_TRUE(pumpUntil([&] { return desktop->waitingNow() >= 1; })) << "no picture was begun";
  const int waiting = desktop->waitingNow();
  rig.send(ControlMessage::windowAction(WindowAction{1, WindowAction::Kind::minimize}));
  rig.send(ControlMessage::selectWindow(2));
  rig.send(ControlMessage::listWindows());
  rig.send(ControlMessage::clipboard(ClipboardContent{"hello"}));
  rig.send(ControlMessage::displayPreviews(DisplayPreviewRequest{false, 64, 100}));
  rig.send(ControlMessage::ping(ClockPing{77, 0}));
  // This thread is the main thread and runs no events while it waits.
  EXPECT_TRUE(vztest::waitUntil(
      [&] {
        for (auto& m : rig.sentOf(ControlMessage::Kind::pong))
          if (m.as<ClockPong>().id == 77) return true;
        return false;
      },
      10s));
  EXPECT_TRUE(vztest::waitUntil([&] { return desktop->waitingNow() > waiting; })) << "the clipboard never asked for trust";
  desktop->hold(false);
  ASSERT_TRUE(pumpUntil([&] { return rig.sentOf(ControlMessage::Kind::windows).size() == lists + 3; }));
  EXPECT_TRUE(pumpUntil([&] { return log.count("input (untrusted, not injected): clipboard text, 5 bytes") == 1; }))
      << ::testing::PrintToString(log.all());
  TestWindows::reset();
}

namespace {

// A sound server that takes connections and never answers, named by PULSE_SERVER while it lives;
// its connections are reset when it goes.
class SilentSoundServer {
 public:
  SilentSoundServer() : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = (dir_ / "native").string();
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    if (const char* was = std::getenv("PULSE_SERVER")) was_ = was;
    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
  }
  ~SilentSoundServer() {
    was_ ? ::setenv("PULSE_SERVER", was_->c_str(), 1) : ::unsetenv("PULSE_SERVER");
    ::close(fd_);
  }

 private:
  vztest::TempDir dir_;
  const int fd_;
  std::optional<std::string> was_;
};

}  // namespace

// The computer's sound is turned on while the sound server takes the connection and never
// answers: the session answers pings meanwhile, and after the server's time the log says why
// there is no sound.
TEST(StreamingSession, ASoundServerThatNeverAnswersHoldsNoPing) {
  vztest::LogLines log;
  Rig rig;
  rig.send(ControlMessage::hello(hello({"audio"})));
  ASSERT_TRUE(rig.waitSent(ControlMessage::Kind::welcome));
  ASSERT_TRUE(rig.settle());
  SilentSoundServer server;  // goes before the session
  rig.send(ControlMessage::audio(true));
  EXPECT_TRUE(rig.answersPing(1s)) << "the ping waited for the sound server";
  EXPECT_TRUE(pumpUntil(
      [&] {
        return log.count("session: this computer's sound cannot be sent: sound server: no answer within 5 s") == 1;
      },
      20s))
      << ::testing::PrintToString(log.all());
  EXPECT_FALSE(rig.session->summary().soundOn);
}

namespace {

// A display whose picture never changes, delivered as the X11 capture does: its first picture,
// then the same one again (marked unchanged) only when refresh() asks for it. It is 1280x720,
// 16:9, SDR.
class StillSource final : public CaptureSource {
 public:
  std::string name() const override { return "display"; }
  std::optional<double> contentAspect() const override { return 16.0 / 9; }
  Rect desktopFrame() const override { return {0, 0, 1280, 720}; }
  void start(int, int, int, FrameSink& sink) override {
    thread_ = std::thread([this, &sink] {
      auto pool = platform::PixelBufferPool::make(1280, 720, platform::PixelFormat::bgra8);
      auto picture = pool->take();
      std::unique_lock l(lock_);
      for (bool first = true; !stop_; first = false) {
        l.unlock();
        sink.deliver(CapturedFrame{picture, WallClock::nowMicros(), !first});
        l.lock();
        wake_.wait(l, [&] { return stop_ || refresh_; });
        refresh_ = false;
      }
    });
  }
  void refresh() override {
    std::lock_guard g(lock_);
    refresh_ = true;
    wake_.notify_all();
  }
  void resize(int, int) override {}
  void stop() override {
    {
      std::lock_guard g(lock_);
      stop_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  ~StillSource() override { stop(); }
  std::optional<Size> contentPixels() const override { return Size{1280, 720}; }
  void setRegion(const std::optional<StreamRegion>&, int, int) override {}
  bool hdr() const override { return false; }
  bool fullChroma() const override { return false; }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false, refresh_ = false;
  std::thread thread_;
};

}  // namespace

TEST(StreamingSession, AskingForHdrFromAnSdrDisplayGetsSdrAtTheDisplaysRefreshRate) {
  Rig rig({}, CaptureSourceKind::display, [](vztest::SessionEnv& env) {
    env.listDisplays = [](int) {
      HostDisplay main{1, "Main", {0, 0, 1280, 720}, true, {1280, 720}};
      main.refreshRate = 50;
      return std::vector<HostDisplay>{main};
    };
    env.displaySource = [](std::uint32_t, bool, bool) { return std::make_shared<StillSource>(); };
  });
  rig.send(ControlMessage::hello(hello({"hdr"})));
  auto welcome = rig.waitSent(ControlMessage::Kind::welcome);
  ASSERT_TRUE(welcome);
  EXPECT_FALSE(welcome->as<HostWelcome>().stream.hdr.has_value());
  EXPECT_EQ(welcome->as<HostWelcome>().stream.fps, 50);
  ASSERT_TRUE(pumpUntil([&] { return !rig.link->sentVideo().empty(); }));
  EXPECT_TRUE(VideoFrame::decode(rig.link->sentVideo().front().bytes).isKeyframe());
}

TEST(StreamingSession, AStillScreenSendsItsFirstPictureThenOnlyTheKeyframesAskedFor) {
  Rig rig({}, CaptureSourceKind::display, [](vztest::SessionEnv& env) {
    env.displaySource = [](std::uint32_t, bool, bool) { return std::make_shared<StillSource>(); };
  });
  rig.send(ControlMessage::hello(hello({})));
  ASSERT_TRUE(pumpUntil([&] { return !rig.link->sentVideo().empty(); }));
  // Later, with nothing changed: still the one picture.
  pumpUntil([] { return false; }, 400ms);
  ASSERT_EQ(rig.link->sentVideo().size(), 1u);
  // A keyframe request is answered with the last picture, and then it is quiet again.
  rig.send(ControlMessage::requestKeyframe());
  ASSERT_TRUE(pumpUntil([&] { return rig.link->sentVideo().size() >= 2; }));
  pumpUntil([] { return false; }, 300ms);
  const auto video = rig.link->sentVideo();
  ASSERT_EQ(video.size(), 2u);
  const auto second = VideoFrame::decode(video[1].bytes);
  EXPECT_TRUE(second.isKeyframe());
  EXPECT_EQ(second.frameNumber, 1u);
}

// The desktop's sharing dialog, answered when the test says so.
struct SharingDialog {
  std::mutex lock;
  std::condition_variable cv;
  bool answered = false;
  void answer() {
    std::lock_guard g(lock);
    answered = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock l(lock);
    return cv.wait_for(l, limit, [&] { return answered; });
  }
};

// A display behind the sharing dialog: until it is answered, every question that opens the
// screen (its size, its start) waits for it, as a Wayland display capture does; then it is the
// still display.
class DialogSource final : public CaptureSource {
 public:
  explicit DialogSource(std::shared_ptr<SharingDialog> dialog) : dialog_(std::move(dialog)) {}
  std::string name() const override { return "display"; }
  std::optional<double> contentAspect() const override { return opened(), still_.contentAspect(); }
  Rect desktopFrame() const override { return opened(), still_.desktopFrame(); }
  void start(int w, int h, int fps, FrameSink& sink) override { opened(), still_.start(w, h, fps, sink); }
  void resize(int w, int h) override { still_.resize(w, h); }
  void stop() override { still_.stop(); }
  std::optional<Size> contentPixels() const override { return opened(), still_.contentPixels(); }
  void setRegion(const std::optional<StreamRegion>& r, int w, int h) override { still_.setRegion(r, w, h); }
  bool hdr() const override { return false; }
  bool fullChroma() const override { return false; }
  bool awaitsApproval() const override { return !dialog_->wait(0ms); }
  bool awaitApproval(std::chrono::milliseconds limit) override { return dialog_->wait(limit); }

 private:
  void opened() const { dialog_->wait(15s); }
  const std::shared_ptr<SharingDialog> dialog_;
  mutable StillSource still_;
};

TEST(StreamingSession, WhileTheSharingDialogWaitsTheSessionStreamsTheWaitingPictureAndAnswers) {
  auto dialog = std::make_shared<SharingDialog>();
  Rig rig({}, CaptureSourceKind::display, [dialog](vztest::SessionEnv& env) {
    env.displaySource = [dialog](std::uint32_t, bool, bool) { return std::make_shared<DialogSource>(dialog); };
  });
  rig.send(ControlMessage::hello(hello({"frameRate"})));
  // The welcome at once, with the waiting picture as its stream; pings, input and a restart
  // (a new frame rate) are handled while the dialog is up.
  const auto welcome = rig.waitSent(ControlMessage::Kind::welcome, 3s);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->as<HostWelcome>().stream.source, "waiting-for-approval");
  // Well before the dialog's 15 s: the picture does not wait for it.
  EXPECT_TRUE(pumpUntil([&] { return !rig.link->sentVideo().empty(); }, 10s));
  rig.send(ControlMessage::frameRate(30));
  rig.send(ControlMessage::key(KeyEvent{4, true, {}}));
  EXPECT_TRUE(rig.settle(3s));
  // The key reaches the desktop from the input worker's thread, in its own time.
  std::vector<std::string> posted;
  EXPECT_TRUE(vztest::waitUntil([&] {
    for (auto& e : rig.posted->take()) posted.push_back(e);
    return std::find(posted.begin(), posted.end(), "key 4 down") != posted.end();
  }));
  EXPECT_NE(std::find(posted.begin(), posted.end(), "key 4 down"), posted.end());
  // Once the user answers, the display streams.
  dialog->answer();
  EXPECT_TRUE(pumpUntil([&] {
    for (auto& m : rig.sentOf(ControlMessage::Kind::streamChanged))
      if (m.as<StreamDescription>().source == "display") return true;
    return false;
  }));
}

TEST(StreamingSession, ASessionEndsWithoutWaitingForTheSharingDialog) {
  auto dialog = std::make_shared<SharingDialog>();
  std::chrono::steady_clock::time_point closed;
  {
    Rig rig({}, CaptureSourceKind::display, [dialog](vztest::SessionEnv& env) {
      env.displaySource = [dialog](std::uint32_t, bool, bool) { return std::make_shared<DialogSource>(dialog); };
    });
    rig.send(ControlMessage::hello(hello({})));
    rig.waitSent(ControlMessage::Kind::welcome, 3s);
    closed = std::chrono::steady_clock::now();
  }  // the link ends and the rig waits for the session's end
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 3s);
  dialog->answer();
}

// The display capture that waits for the dialog goes with the session, before the session counts
// as taken down: a quitting host may exit then.
TEST(StreamingSession, TheCaptureWaitingForTheSharingDialogGoesWithTheSession) {
  auto dialog = std::make_shared<SharingDialog>();
  std::mutex lock;
  std::vector<std::weak_ptr<DialogSource>> sources;
  {
    Rig rig({}, CaptureSourceKind::display, [&](vztest::SessionEnv& env) {
      env.displaySource = [&, dialog](std::uint32_t, bool, bool) {
        auto source = std::make_shared<DialogSource>(dialog);
        std::lock_guard g(lock);
        sources.push_back(source);
        return source;
      };
    });
    rig.send(ControlMessage::hello(hello({})));
    ASSERT_TRUE(rig.waitSent(ControlMessage::Kind::welcome, 3s));
  }  // the link ends and the rig waits until no session is left
  std::lock_guard g(lock);
  EXPECT_FALSE(sources.empty());
  for (const auto& source : sources) EXPECT_TRUE(source.expired());
  dialog->answer();
}

// A real display's picture opens the screen, which waits for the dialog as capture does: the
// previews pass it over, and neither hold the session nor outlive it.
TEST(StreamingSession, DisplayPreviewsNeverWaitForTheSharingDialog) {
  auto dialog = std::make_shared<SharingDialog>();
  std::atomic<int> waitingPictures{0};
  {
    Rig rig({}, CaptureSourceKind::testPattern, [&](vztest::SessionEnv& env) {
      env.listDisplays = [](int) {
        auto displays = vztest::twoDisplays();
        displays[1].isReal = false;  // a test display: a plate, behind no dialog
        return displays;
      };
      env.sharingAwaited = [dialog] { return !dialog->wait(0ms); };
      env.displayPicture = [dialog, &waitingPictures](const HostDisplay& d, int width) {
        if (d.isReal) {
          ++waitingPictures;
          dialog->wait(60s);
          --waitingPictures;
        }
        return DisplayPreviewer::plate(d.name, width, width / 2, 0.5);
      };
    });
    rig.send(ControlMessage::hello(hello({"displays"})));
    ASSERT_TRUE(rig.waitSent(ControlMessage::Kind::welcome, 3s));
    rig.send(ControlMessage::displayPreviews(DisplayPreviewRequest{true, 64, 500}));
    const auto preview = rig.waitSent(ControlMessage::Kind::displayPreview, 10s);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->as<DisplayPreview>().id, 2u);
  }  // the link ends and the rig waits until no session is left
  EXPECT_EQ(waitingPictures, 0);
  dialog->answer();
}

// A link that takes control messages and completes none of the sends (a slow control channel):
// every message still reaches it, in order, without waiting for the one before.
class SlowControlLink final : public LinkSession {
 public:
  std::string peerName() const override { return inner->peerName(); }
  std::shared_ptr<AsyncStream<LinkEvent>> events() const override { return inner->events(); }
  Async<void> sendControl(Bytes message) override {
    inner->sendControl(std::move(message));
    return pending.async();
  }
  VideoSendResult sendVideoFrame(Bytes frame, bool isKeyframe) override {
    return inner->sendVideoFrame(std::move(frame), isKeyframe);
  }
  void sendDatagram(Bytes datagram) override { inner->sendDatagram(std::move(datagram)); }
  LinkStats stats() const override { return inner->stats(); }
  void close() override { inner->close(); }
  std::shared_ptr<FakeLinkSession> inner = std::make_shared<FakeLinkSession>("Laptop", "device-1");
  Promise<void> pending;
};

TEST(StreamingSession, ControlMessagesReachTheLinkWithoutWaitingForEachSend) {
  auto link = std::make_shared<SlowControlLink>();
  auto host = std::make_shared<vztest::SessionHostRecord>();
  std::atomic<int>& ended = *host->ends;
  {
    vztest::SessionEnv env;
    env.listDisplays = [](int) { return vztest::twoDisplays(); };
    env.watchCursor = env.watchClipboard = env.watchTextFocus = false;
    env.sessionHost = host;
    InputInjector::Environment input;
    input.openInput = [] { return std::unique_ptr<platform::DesktopInput>(); };
    input.uptime = [] { return 1.0; };
    input.scheduleSummary = [](std::function<void()>) {};
    auto session = std::make_shared<StreamingSession>(
        link, HostOptions{}, CaptureSourceKind::testPattern,
        std::make_shared<InputInjector>(InputMode::inject, Rect{0, 0, 1280, 720}, input), env.made());
    session->start();
  }
  for (std::uint32_t id = 1; id <= 3; ++id)
    link->inner->deliver(LinkEvent::control(ControlMessage::ping(ClockPing{id, 0}).encoded()));
  std::vector<std::uint32_t> pongs;
  EXPECT_TRUE(pumpUntil([&] {
    pongs.clear();
    for (const auto& b : link->inner->sentControls())
      if (auto m = ControlMessage::decode(b); m.kind() == ControlMessage::Kind::pong) pongs.push_back(m.as<ClockPong>().id);
    return pongs.size() == 3;
  }));
  EXPECT_EQ(pongs, (std::vector<std::uint32_t>{1, 2, 3}));
  link->pending.resolve();
  link->inner->end("test over");
  EXPECT_TRUE(pumpUntil([&] { return ended == 1; }));
}
