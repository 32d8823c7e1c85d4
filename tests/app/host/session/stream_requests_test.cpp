// How the session's stream answers the client: its size against the source, the requests
// (region, quality, data saver, own display, pause) and the restarts (viewport, frame rate).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "kit/media/VideoFrame.h"
#include "tests/app/host/LogLines.h"
#include "tests/app/host/SessionRig.h"
#include "tests/support/ProcStatus.h"

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace stream_requests_test {

using namespace vzhost;
using namespace zuzoze;
using namespace std::chrono_literals;
using vztest::FakeDisplaySource;
using vztest::pumpUntil;
using vztest::Rig;
using K = ControlMessage::Kind;

namespace {

const std::vector<std::string> allRequests{"displays",       "region",    "quality", "dataSaver",
                                           "virtualDisplay", "frameRate", "hdr"};

ClientHello helloAt(Viewport viewport, std::vector<std::string> features = allRequests) {
  return ClientHello(1, "Laptop", std::move(viewport), {"hevc"}, std::move(features), "linux");
}

// A session streaming a fake display of 1280x720 pixels (its mode) to a client.
struct DisplayRig {
  std::shared_ptr<FakeDisplaySource> source;
  std::atomic<int> sourcesMade{0};
  std::shared_ptr<DisplayHost> host;
  std::unique_ptr<Rig> rig;

  // `host` stands for the host controller in the display choice.
  explicit DisplayRig(Viewport viewport, HostOptions options = {}, std::optional<Size> pixels = Size{1280, 720},
                      std::shared_ptr<DisplayHost> displayHost = {})
      : host(std::move(displayHost)) {
    source = std::make_shared<FakeDisplaySource>(Rect{0, 0, 1280, 720}, pixels);
    rig = std::make_unique<Rig>(options, CaptureSourceKind::display, [this](vztest::SessionEnv& env) {
      env.displaySource = [this](std::uint32_t, bool, bool) -> std::shared_ptr<CaptureSource> {
        ++sourcesMade;
        return source;
      };
      env.sleep = [](std::chrono::milliseconds) {};
      env.displayHost = host;
    });
    rig->send(ControlMessage::hello(helloAt(viewport)));
  }
  StreamDescription welcome() {
    auto w = rig->waitSent(K::welcome);
    EXPECT_TRUE(w);
    return w ? w->as<HostWelcome>().stream : StreamDescription{};
  }
  // The stream descriptions sent after the welcome, once the receive loop handled the last request.
  std::vector<StreamDescription> announced() {
    EXPECT_TRUE(rig->settle());
    std::vector<StreamDescription> out;
    for (auto& m : rig->sentOf(K::streamChanged)) out.push_back(m.as<StreamDescription>());
    return out;
  }
};

}  // namespace

TEST(StreamSize, NeverMorePixelsThanTheSourceHas) {
  struct Case {
    Viewport viewport;
    std::optional<Size> pixels;
    std::int64_t width, height;
  } cases[] = {
      // A HiDPI client asks for twice the display: the display's own pixels, not an upscale.
      {{2560, 1440, 2.0, "window"}, Size{1280, 720}, 1280, 720},
      {{2560, 1600, 2.0, "window"}, Size{1280, 720}, 1280, 720},
      // A smaller viewport is smaller than the display.
      {{640, 360, 1.0, "window"}, Size{1280, 720}, 640, 360},
      // A source that does not know its pixels keeps the viewport's size.
      {{2560, 1440, 2.0, "window"}, std::nullopt, 2560, 1440},
  };
  for (const auto& c : cases) {
    DisplayRig d(c.viewport, {}, c.pixels);
    const auto stream = d.welcome();
    EXPECT_EQ(stream.width, c.width) << c.viewport.width;
    EXPECT_EQ(stream.height, c.height) << c.viewport.width;
    EXPECT_EQ(stream.source, "display");
  }
}

TEST(StreamRequests, RegionKeepsTheEncoderWhenTheSizeHolds) {
  vztest::LogLines log;
  DisplayRig d({1280, 720, 1.0, "window"});
  const auto first = d.welcome();
  // The whole display, written as a region, is no region at all; the size holds, so the encoder
  // stays and only the generation moves.
  d.rig->send(ControlMessage::region(StreamRegion{0, 0, 1, 1}));
  // Half the display holds 640x360 of its pixels: the region never streams more (a new encoder).
  d.rig->send(ControlMessage::region(StreamRegion{0.25, 0.25, 0.5, 0.5}));
  const auto streams = d.announced();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_FALSE(streams[0].region);
  EXPECT_EQ(streams[0].width, 1280);
  EXPECT_EQ(streams[0].generation, first.generation + 1);
  ASSERT_TRUE(streams[1].region);
  EXPECT_DOUBLE_EQ(streams[1].region->x, 0.25);
  EXPECT_EQ(streams[1].width, 640);
  EXPECT_EQ(streams[1].height, 360);
  EXPECT_EQ(streams[1].generation, first.generation + 2);
  EXPECT_EQ(log.count("session: region the whole display -> 1280x720 px"), 1);
  EXPECT_EQ(log.count("session: region 0.250,0.250 0.500x0.500 -> 640x360 px"), 1);
  EXPECT_EQ(d.source->calls().starts, 1);
  EXPECT_EQ(d.source->calls().regions, 2);
}

TEST(StreamRequests, QualityChangesTheBitrateWithoutARestart) {
  vztest::LogLines log;
  DisplayRig d({1280, 720, 1.0, "window"});
  const auto first = d.welcome();
  d.rig->send(ControlMessage::quality(StreamQuality{8'000'000, std::nullopt}));
  d.rig->send(ControlMessage::quality(StreamQuality{8'000'000, std::nullopt}));  // the same again
  d.rig->send(ControlMessage::quality(StreamQuality{}));
  const auto streams = d.announced();
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[0].bitrate, 8'000'000);
  EXPECT_EQ(streams[1].bitrate, 8'000'000);
  EXPECT_EQ(streams[2].bitrate, first.bitrate);  // back to the automatic target
  for (const auto& s : streams) EXPECT_EQ(s.generation, first.generation);
  EXPECT_EQ(log.count("session: quality 8000 kbps"), 1);
  EXPECT_EQ(log.count("session: quality left to the host"), 1);
  EXPECT_EQ(log.count("session: stream now 1280x720 px at 8000 kbps"), 1);
  EXPECT_EQ(d.source->calls().starts, 1);
}

TEST(StreamRequests, DataSaverRestartsOnceAndHoldsQualityRequestsBack) {
  vztest::LogLines log;
  DisplayRig d({1920, 1080, 1.0, "window"}, {}, Size{1920, 1080});
  const auto first = d.welcome();
  d.rig->send(ControlMessage::dataSaver(true));
  d.rig->send(ControlMessage::dataSaver(true));
  d.rig->send(ControlMessage::quality(StreamQuality{8'000'000, std::nullopt}));
  const auto streams = d.announced();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].generation, first.generation + 1);
  EXPECT_LE(streams[0].width * streams[0].height, 921'600);
  EXPECT_LE(streams[0].fps, 30);
  EXPECT_EQ(streams[1].generation, streams[0].generation);
  EXPECT_EQ(streams[1].bitrate, streams[0].bitrate);
  EXPECT_EQ(log.count("session: data saver on"), 1);
  EXPECT_EQ(log.count("session: quality 8000 kbps (the data saver is on)"), 1);
  EXPECT_EQ(d.source->calls().starts, 2);
}

TEST(StreamRequests, AnOwnDisplayThatCannotBeMadeIsRefusedWithTheReason) {
  // The desktop says why it makes none.
  struct Host final : DisplayHost {
    std::optional<std::uint32_t> prepareDisplay(const Viewport&, bool, int) override { return std::nullopt; }
    bool settleDisplay() override { return true; }
    bool shownElsewhere(std::uint32_t) override { return false; }
    std::string displayTrouble() override { return "the desktop offers no way to make one"; }
  };
  DisplayRig d({1280, 720, 1.0, "window"}, {}, Size{1280, 720}, std::make_shared<Host>());
  d.welcome();
  d.rig->send(ControlMessage::virtualDisplay(VirtualDisplayState{true, std::nullopt}));
  auto answer = d.rig->waitSent(K::virtualDisplay);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->as<VirtualDisplayState>().enabled);
  EXPECT_EQ(answer->as<VirtualDisplayState>().reason,
            "This computer could not make a display for this window: the desktop offers no way to make one.");
  // The wish restarted the stream on the real display.
  EXPECT_EQ(d.announced().size(), 1u);
}

// The desktop is still making the client's display (GNOME's maker waits up to 5 s for its stream
// and 5 s for its scale) when the client pings: the ping is answered meanwhile, and the requests
// after the display's wait behind it, in order.
TEST(StreamRequests, ADisplayTheDesktopIsMakingHoldsNoPing) {
  struct Host final : DisplayHost {
    std::function<void()> whileMaking;  // what happens while the display is made, on the main thread
    std::optional<std::uint32_t> prepareDisplay(const Viewport&, bool wanted, int) override {
      if (wanted && whileMaking) std::exchange(whileMaking, nullptr)();
      return std::nullopt;
    }
    bool settleDisplay() override { return true; }
    bool shownElsewhere(std::uint32_t) override { return false; }
  };
  auto host = std::make_shared<Host>();
  DisplayRig d({1280, 720, 1.0, "window"}, {}, Size{1280, 720}, host);
  d.welcome();
  bool answered = false;
  host->whileMaking = [&] { answered = d.rig->answersPing(1s); };
  d.rig->send(ControlMessage::virtualDisplay(VirtualDisplayState{true, std::nullopt}));
  d.rig->send(ControlMessage::frameRate(24));
  ASSERT_TRUE(d.rig->settle());
  EXPECT_TRUE(answered) << "the ping waited for the display";
  const auto k = vztest::kinds(d.rig->sent());
  const auto own = std::find(k.begin(), k.end(), K::virtualDisplay);
  ASSERT_NE(own, k.end());
  const auto streams = d.rig->sentOf(K::streamChanged);
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams.back().as<StreamDescription>().fps, 24);
  EXPECT_NE(std::find(own, k.end(), K::streamChanged), k.end()) << "the frame rate came before the display";
}

// A display that cannot be captured gives way to the test pattern: the client gets pictures
// and a description that says what it sees.
TEST(StreamRequests, ADisplayThatCannotStartStreamsTheTestPatternInstead) {
  vztest::LogLines log;
  auto display = std::make_shared<FakeDisplaySource>(Rect{0, 0, 1280, 720}, Size{1280, 720});
  display->failStart = true;
  Rig rig({}, CaptureSourceKind::display, [display](vztest::SessionEnv& env) {
    env.displaySource = [display](std::uint32_t, bool, bool) -> std::shared_ptr<CaptureSource> { return display; };
    env.sleep = [](std::chrono::milliseconds) {};
  });
  rig.send(ControlMessage::hello(helloAt({1280, 720, 1.0, "window"})));
  const auto welcome = rig.waitSent(K::welcome);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->as<HostWelcome>().stream.source, "test-pattern");
  // The first picture's encoding is slow in a sanitizer build on a busy machine.
  EXPECT_TRUE(pumpUntil([&] { return !rig.link->sentVideo().empty(); }, 30s));
  EXPECT_EQ(display->calls().starts, 1);
  EXPECT_EQ(log.count("session: display capture failed", true), 1);
}

TEST(StreamRequests, PauseStopsCaptureAndResumeStartsANewGeneration) {
  DisplayRig d({1280, 720, 1.0, "window"});
  const auto first = d.welcome();
  d.rig->send(ControlMessage::videoPaused(true));
  // A region while paused is only kept for the resume.
  d.rig->send(ControlMessage::region(StreamRegion{0, 0, 0.5, 0.5}));
  EXPECT_TRUE(d.announced().empty());
  EXPECT_EQ(d.source->calls().stops, 1);
  const auto before = d.rig->link->sentVideo().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(d.rig->link->sentVideo().size(), before);

  d.rig->send(ControlMessage::videoPaused(false));
  const auto streams = d.announced();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].generation, first.generation + 1);
  ASSERT_TRUE(streams[0].region);
  EXPECT_EQ(streams[0].width, 640);
  EXPECT_EQ(d.source->calls().starts, 2);
  EXPECT_TRUE(pumpUntil([&] { return d.rig->link->sentVideo().size() > before; }));
}

TEST(StreamRestarts, ASameSizeViewportOrFrameRateChangesNothing) {
  vztest::LogLines log;
  HostOptions options;
  options.fps = 30;
  DisplayRig d({1280, 720, 1.0, "window"}, options);
  const auto first = d.welcome();
  log.clear();
  // A larger viewport still maps to the display's 1280x720 pixels; one that settled a few pixels
  // smaller (1276x718 once fitted to the display's shape) is served by the stream as it is.
  d.rig->send(ControlMessage::viewport(Viewport{1600, 900, 1.0, "window"}));
  d.rig->send(ControlMessage::viewport(Viewport{1278, 718, 1.0, "window"}));
  d.rig->send(ControlMessage::frameRate(30));
  const auto streams = d.announced();
  ASSERT_EQ(streams.size(), 1u);  // the frame-rate answer only
  EXPECT_EQ(streams[0].generation, first.generation);
  EXPECT_EQ(log.count("session: frame rate", true), 0);
  EXPECT_EQ(log.count("encoder: ", true), 0);
  EXPECT_EQ(d.source->calls().starts, 1);
  EXPECT_EQ(d.source->calls().resizes, 0);

  d.rig->send(ControlMessage::frameRate(20));
  d.rig->send(ControlMessage::viewport(Viewport{640, 360, 1.0, "window"}));
  const auto after = d.announced();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1].fps, 20);
  EXPECT_EQ(after[1].generation, first.generation + 1);
  EXPECT_EQ(after[2].width, 640);
  EXPECT_EQ(after[2].generation, first.generation + 2);
  EXPECT_EQ(log.count("session: frame rate 20 fps"), 1);
  EXPECT_EQ(d.source->calls().starts, 2);
  EXPECT_EQ(d.source->calls().resizes, 1);
}

// The display cannot be HDR: asking for HDR (or no longer) answers with the stream as it is.
TEST(StreamRestarts, HdrAskedOfADisplayThatCannotBeHdrKeepsTheStream) {
  vztest::LogLines log;
  DisplayRig d({1280, 720, 1.0, "window"});
  const auto first = d.welcome();
  log.clear();
  d.rig->send(ControlMessage::hdr(true));
  d.rig->send(ControlMessage::hdr(false));
  const auto streams = d.announced();
  ASSERT_EQ(streams.size(), 2u);
  for (const auto& s : streams) {
    EXPECT_EQ(s.generation, first.generation);
    EXPECT_FALSE(s.hdr.has_value());
  }
  EXPECT_EQ(log.count("encoder: ", true), 0);
  EXPECT_EQ(d.source->calls().starts, 1);
}

// The test pattern can be HDR: asked for it, the stream starts again as HDR (Main 10), and
// without it when asked no longer.
TEST(StreamRestarts, HdrAskedOfTheTestPatternRestartsItAsHdrAndBack) {
  vztest::LogLines log;
  Rig rig;
  rig.send(ControlMessage::hello(helloAt(Viewport{320, 180, 1.0, "window"})));
  ASSERT_TRUE(rig.waitSent(K::welcome));
  rig.send(ControlMessage::hdr(true));
  rig.send(ControlMessage::hdr(false));
  ASSERT_TRUE(rig.settle());
  std::vector<bool> hdr;
  for (auto& m : rig.sentOf(K::streamChanged)) hdr.push_back(m.as<StreamDescription>().hdr.value_or(false));
  EXPECT_EQ(hdr, (std::vector<bool>{true, false}));
  EXPECT_EQ(log.count("session: HDR on"), 1);
  EXPECT_EQ(log.count("encoder: HEVC Main 10 (HDR) ", true), 1);
}

// A hundred restarts asked by the client (frame rates) while the follower asks two hundred (the
// pointer carried from one display onto the other and back): they run one at a time, so the
// session still answers and ends with its capture stopped.
TEST(StreamRestarts, OverlappingRestartsFromTheReceiveLoopAndTheFollowerLeaveTheSessionWhole) {
  vztest::LogLines log;
  Rig rig;  // the test pattern on display 1 (main) or 2 (side, to its right)
  rig.send(ControlMessage::hello(helloAt(Viewport{320, 180, 1.0, "window"}, {"displays", "frameRate"})));
  ASSERT_TRUE(rig.waitSent(K::displays));
  std::uint16_t sequence = 0;
  // From an edge of the display streamed now, 100 points further: onto the other display when
  // the edge is the streamed display's, else held on it.
  auto pointer = [&](double fraction, float dx) {
    rig.link->deliver(LinkEvent::datagram(
        Datagram{++sequence, datagram::PointerAbsolute{NormalizedPoint::fromFractions(fraction, 0.25)}}.encoded()));
    rig.link->deliver(LinkEvent::datagram(Datagram{++sequence, datagram::PointerRelative{dx, 0}}.encoded()));
  };
  // Each move waits for the switch before it to end (the next starts from the display it made
  // streamed), and so for the frame rates queued before that.
  const auto follows = [&](int n) {
    return pumpUntil([&] { return log.count("following the pointer", true) >= n; }, 10s * vztest::slowdown) &&
           rig.settle(10s * vztest::slowdown);
  };
  for (int i = 0; i < 100; ++i) {
    rig.send(ControlMessage::frameRate(30 + i % 2));
    pointer(0.99, 100);
    ASSERT_TRUE(follows(2 * i + 1)) << "no switch onto the side display in round " << i;
    pointer(0.01, -100);
    ASSERT_TRUE(follows(2 * i + 2)) << "no switch back onto the main display in round " << i;
  }
  ASSERT_TRUE(rig.settle(60s * vztest::slowdown)) << "the session no longer answers";
  EXPECT_EQ(log.count("session: frame rate", true), 100);
  rig.link->end("test over");
  EXPECT_TRUE(pumpUntil([&] { return rig.ended == 1; })) << "the session did not end";
  EXPECT_TRUE(pumpUntil([] { return vztest::threadsNamed(::getpid(), "vz.testpattern") == 0; }));
}

TEST(DisplayChoice, AMadeDisplayIsAwaitedForTenSecondsOfListingsAndThenLeftOutSayingSo) {
  vztest::LogLines log;
  // A display that is made but never listed nor settled.
  struct Host final : DisplayHost {
    std::atomic<int> asked{0};
    std::optional<std::uint32_t> prepareDisplay(const Viewport&, bool, int) override { return 77; }
    bool settleDisplay() override { return ++asked, false; }
    bool shownElsewhere(std::uint32_t) override { return false; }
  };
  auto host = std::make_shared<Host>();
  const auto& asked = host->asked;
  DisplayRig d({1280, 720, 1.0, "window"}, {}, Size{1280, 720}, host);
  d.welcome();
  // The first listing and each of the hundred re-listings ask whether it settled.
  EXPECT_EQ(asked, 101);
  EXPECT_EQ(log.count("session: waited 10 s for the desktop to list the display made for the client (77); it did "
                      "not, so the client's display is not streamed"),
            1);
  EXPECT_EQ(log.count("session: streaming display (Main) at 1280x720 px, 60 fps"), 1);
}

TEST(StreamStatistics, RefusedSendsCutTheRateAndItClimbsBackAfterThreeQuietSeconds) {
  vztest::LogLines log;
  auto clock = std::make_shared<std::atomic<double>>(100.0);
  HostOptions options;
  options.fps = 30;
  Rig rig(options, CaptureSourceKind::testPattern,
          [clock](vztest::SessionEnv& env) { env.uptime = [clock] { return clock->load(); }; });
  rig.send(ControlMessage::hello(helloAt({1280, 720, 1.0, "window"}, {})));
  auto welcome = rig.waitSent(K::welcome);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->as<HostWelcome>().stream.bitrate, 2'211'840);  // 0.08 x 1280 x 720 x 30
  ASSERT_TRUE(pumpUntil([&] { return rig.link->sentVideo().size() >= 2; }));

  // Refusals within half a second of each other cut once, by 30 %, down to the encoder.
  rig.link->setDropVideo(true);
  ASSERT_TRUE(pumpUntil([&] { return log.count("bitrate cut to 1548 kbps", true) == 1; }));
  const auto sentBefore = rig.link->sentVideo().size();
  rig.link->setDropVideo(false);
  // The link takes the owed keyframe first; the refusals end with it, before the clock moves.
  ASSERT_TRUE(pumpUntil([&] { return rig.link->sentVideo().size() > sentBefore; }));
  EXPECT_EQ(rig.session->summary().stream->bitrate, 1'548'288);
  // The client hears of the refusals in a "stats" message.
  ASSERT_TRUE(pumpUntil([&] {
    for (auto& m : rig.sentOf(K::stats))
      if (m.as<StatsReport>().framesDropped.value_or(0) >= 1) return true;
    return false;
  }));

  // More than three seconds without a refusal: the next statistics pass climbs 8 % (plus 1).
  clock->store(103.5);
  ASSERT_TRUE(pumpUntil([&] { return rig.session->summary().stream->bitrate == 1'672'152; }));
  EXPECT_EQ(log.count("bitrate cut to", true), 1);
}

}  // namespace stream_requests_test
