#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "kit/media/BoundedDecoder.h"
#include "kit/media/DisplayLayer.h"
#include "kit/media/LastPictureSink.h"
#include "kit/media/VideoPipeline.h"
#include "platform/VideoDecoder.h"
#include "tests/platform/HevcTestStream.h"
#include "tests/support/Wait.h"

using namespace zuzoze;
using namespace std::chrono_literals;

namespace {

// The real decoder factory, with counts and switches to fail creation or to
// report the decoder's session as invalid.
class CountingFactory : public VideoDecoderFactory, public std::enable_shared_from_this<CountingFactory> {
 public:
  std::unique_ptr<VideoDecoderFactory> real = platform::makeHevcDecoderFactory();
  std::atomic<int> creations{0};
  std::atomic<int> decodes{0};  // access units that reached a decoder
  std::atomic<bool> failCreation{false};
  std::atomic<int> invalidSessions{0};  // decodes still to answer "invalid session"
  std::optional<PictureFormat> lastOutput;

  // While held, decodes wait: a decoder that falls behind.
  void hold(bool on) {
    {
      std::lock_guard g(gate->lock);
      gate->held = on;
    }
    gate->changed.notify_all();
  }
  // Waits until `count` decodes wait at the gate; false after `limit`.
  bool waitForHeldDecodes(int count, std::chrono::seconds limit = 60s) {
    std::unique_lock g(gate->lock);
    return gate->changed.wait_for(g, limit, [&] { return gate->waiting >= count; });
  }

  std::optional<VideoFormatDescription> describe(const std::vector<Bytes>& sets) override { return real->describe(sets); }
  DecoderCreation create(const VideoFormatDescription& d, PictureFormat output) override {
    ++creations;
    lastOutput = output;
    if (failCreation) return {nullptr, -12911};
    auto made = real->create(d, output);
    if (!made.decoder) return made;
    return {std::make_unique<Wrapped>(std::move(made.decoder), shared_from_this()), 0};
  }
  std::string name() const override { return "libavcodec"; }

 private:
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    int waiting = 0;
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  // Holds its factory: a decode given up on may return after the test has let go of it.
  struct Wrapped : VideoDecoder {
    Wrapped(std::unique_ptr<VideoDecoder> d, std::shared_ptr<CountingFactory> factory)
        : inner(std::move(d)), factory(factory), invalid(factory->invalidSessions), gate(factory->gate) {}
    DecodeResult decode(ByteView au) override {
      ++factory->decodes;
      {
        std::unique_lock g(gate->lock);
        ++gate->waiting;
        gate->changed.notify_all();
        gate->changed.wait(g, [&] { return !gate->held; });
        --gate->waiting;
      }
      if (invalid > 0) {
        --invalid;
        return {DecodeStatus::invalidSession, nullptr};
      }
      return inner->decode(au);
    }
    std::unique_ptr<VideoDecoder> inner;
    std::shared_ptr<CountingFactory> factory;
    std::atomic<int>& invalid;
    std::shared_ptr<Gate> gate;
  };
};

// The pipeline's monotonic clock, moved on by the test only; the decode thread reads it while the
// test moves it past a decode's bound.
class TestClock {
 public:
  std::chrono::steady_clock::time_point operator()() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks_.load()));
  }
  void operator+=(std::chrono::steady_clock::duration d) { ticks_ += d.count(); }

 private:
  std::atomic<std::chrono::steady_clock::rep> ticks_{std::chrono::steady_clock::duration(1000s).count()};
};

struct Harness {
  std::shared_ptr<CountingFactory> factory = std::make_shared<CountingFactory>();
  std::shared_ptr<LastPictureSink> sink = std::make_shared<LastPictureSink>();
  TestClock now;
  std::int64_t wallNow = 1'700'000'000'000'000;
  std::vector<std::string> logs;
  int keyframeRequests = 0;
  std::vector<std::uint32_t> displayed;
  int keyframesDisplayed = 0;
  int images = 0;
  double lastAge = 0;
  std::int64_t lastCapture = 0;
  std::mutex stallLock;  // the stalls come from the decode thread while the test waits for them
  std::vector<bool> stalls;
  std::unique_ptr<VideoPipeline> pipeline;

  // The bound on given-up decodes is the process's: each test leaves none running behind it.
  ~Harness() {
    pipeline.reset();
    factory->hold(false);
    EXPECT_TRUE(vztest::waitUntil([] { return BoundedDecoder::stranded() == 0; }, 30s))
        << BoundedDecoder::stranded() << " given-up decodes still run";
  }

  explicit Harness(std::chrono::milliseconds decodeLimit = 2s) {
    pipeline = std::make_unique<VideoPipeline>(VideoPipeline::Options{
        factory, sink, [this] { return now(); }, [this] { return wallNow; },
        [this](VideoPipeline::LogLevel, const std::string& line) { logs.push_back(line); }, decodeLimit});
    pipeline->onKeyframeNeeded = [this] { ++keyframeRequests; };
    pipeline->onDisplayed = [this](int, int, std::uint32_t n, double age) {
      displayed.push_back(n);
      lastAge = age;
    };
    pipeline->onKeyframeDisplayed = [this] { ++keyframesDisplayed; };
    pipeline->onImage = [this](const auto&) { ++images; };
    pipeline->onStalled = [this](bool stalled) {
      std::lock_guard g(stallLock);
      stalls.push_back(stalled);
    };
  }

  void idle() { ASSERT_TRUE(pipeline->waitUntilIdle(60s)) << "the pipeline did not finish its work"; }
  std::vector<bool> stallReports() {
    std::lock_guard g(stallLock);
    return stalls;
  }

  std::vector<std::string> streamLines() const {
    std::vector<std::string> out;
    for (const auto& l : logs)
      if (l.rfind("renderer:", 0) != 0) out.push_back(l);
    return out;
  }

  // Frame `index` of the stream as frame number `number`; keyframes carry the sets. Without a
  // capture time, captured with the frame before.
  void send(const hevc_test::Stream& s, std::size_t index, std::uint32_t number, bool withSets = true,
            std::optional<std::int64_t> captureTime = std::nullopt) {
    submit(s, index, number, withSets, captureTime);
    idle();
  }
  void submit(const hevc_test::Stream& s, std::size_t index, std::uint32_t number, bool withSets = true,
              std::optional<std::int64_t> captureTime = std::nullopt) {
    const bool key = s.keyframes[index];
    lastCapture = captureTime.value_or(lastCapture);
    VideoFrame f(number, lastCapture, key, static_cast<std::uint16_t>(s.width), static_cast<std::uint16_t>(s.height),
                 key && withSets ? s.parameterSets : std::vector<Bytes>{}, s.accessUnits[index]);
    pipeline->submit(f.encoded());
  }
};

const hevc_test::Stream& stream420() {
  static const auto s = hevc_test::encode(256, 128, 6, false);
  return s;
}

int meanLuma(const DecodedPicture& p, int x0, int x1) {
  long sum = 0;
  for (int y = 64; y < 120; ++y)
    for (int x = x0; x < x1; ++x) sum += p.sample(0, x, y);
  return static_cast<int>(sum / (56 * (x1 - x0)));
}

}  // namespace

TEST(VideoPipeline, DecodesRealStreamsAndFollowsAChromaAndHdrChange) {
  Harness h;
  const auto& s = stream420();
  for (std::size_t i = 0; i < s.accessUnits.size(); ++i) h.send(s, i, static_cast<std::uint32_t>(i));
  EXPECT_EQ(h.displayed, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(h.images, 6);
  EXPECT_EQ(h.keyframesDisplayed, 1);
  EXPECT_EQ(h.keyframeRequests, 0);
  auto pic = h.sink->state().picture;
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->format, PictureFormat::yuv420p);
  EXPECT_EQ(pic->width, 256);
  EXPECT_NEAR(meanLuma(*pic, 8, 120), 40, 3);
  EXPECT_NEAR(meanLuma(*pic, 136, 248), 200, 3);
  EXPECT_TRUE(h.streamLines().empty());
  EXPECT_EQ(h.pipeline->takeStats().decoder, "libavcodec");

  // 4:2:0 SDR to 4:4:4 PQ: both lines, the sink turns to high dynamic range,
  // and the new decoder hands out 10-bit 4:4:4 pictures.
  const auto hdr444 = hevc_test::encode(256, 128, 2, true, "ultrafast", true);
  h.send(hdr444, 0, 6);
  h.send(hdr444, 1, 7);
  EXPECT_EQ(h.streamLines(), (std::vector<std::string>{"stream is 4:4:4", "stream is HDR"}));
  EXPECT_TRUE(h.sink->state().highDynamicRange);
  EXPECT_EQ(h.factory->lastOutput, PictureFormat::yuv444p10);
  pic = h.sink->state().picture;
  EXPECT_EQ(pic->format, PictureFormat::yuv444p10);
  EXPECT_EQ(pic->chromaWidth(), 256);
  EXPECT_NEAR(meanLuma(*pic, 136, 248), 200 * 4, 12);
  EXPECT_EQ(h.pipeline->takeStats().decoder, "libavcodec, HDR, 4:4:4");

  h.send(s, 0, 8);
  EXPECT_EQ(h.streamLines(), (std::vector<std::string>{"stream is 4:4:4", "stream is HDR", "stream is 4:2:0",
                                                       "stream is SDR"}));
  EXPECT_FALSE(h.sink->state().highDynamicRange);
  EXPECT_EQ(h.displayed.back(), 8u);
}

TEST(VideoPipeline, WaitsForAKeyframeAndThrottlesRequests) {
  Harness h;
  const auto& s = stream420();
  h.send(s, 1, 1);  // a non-keyframe first
  EXPECT_EQ(h.keyframeRequests, 1);
  h.now += 200ms;
  h.send(s, 2, 2);
  EXPECT_EQ(h.keyframeRequests, 1);
  h.now += 400ms;  // 0.6 s after the first request
  h.send(s, 3, 3);
  EXPECT_EQ(h.keyframeRequests, 2);
  EXPECT_TRUE(h.displayed.empty());

  // A keyframe without parameter sets before any format: dropped, asked for.
  h.now += 1s;
  h.send(s, 0, 4, false);
  EXPECT_EQ(h.keyframeRequests, 3);
  EXPECT_TRUE(h.displayed.empty());
  EXPECT_EQ(h.pipeline->takeStats().gaps, 0);
}

TEST(VideoPipeline, GapsDropUntilTheNextKeyframe) {
  Harness h;
  const auto& s = stream420();
  h.send(s, 0, 10);
  h.send(s, 1, 11);
  h.send(s, 3, 13);  // 12 lost
  h.send(s, 4, 14);
  h.send(s, 5, 15);
  EXPECT_EQ(h.displayed, (std::vector<std::uint32_t>{10, 11}));
  EXPECT_EQ(h.keyframeRequests, 1);
  h.send(s, 0, 16);  // keyframe, same sets: no new decoder
  h.send(s, 1, 17);
  EXPECT_EQ(h.displayed, (std::vector<std::uint32_t>{10, 11, 16, 17}));
  EXPECT_EQ(h.factory->creations, 1);
  auto stats = h.pipeline->takeStats();
  EXPECT_EQ(stats.gaps, 1);

  Harness wrap;
  wrap.send(s, 0, 4'294'967'295u);
  wrap.send(s, 1, 0);
  wrap.send(s, 2, 1);
  EXPECT_EQ(wrap.pipeline->takeStats().gaps, 0);
  EXPECT_EQ(wrap.displayed.size(), 3u);
  wrap.send(s, 3, 1);  // repeated number
  EXPECT_EQ(wrap.pipeline->takeStats().gaps, 1);
  EXPECT_EQ(wrap.displayed.size(), 3u);
}

TEST(VideoPipeline, BadInputNeverStopsThePipeline) {
  Harness h;
  const auto& s = stream420();
  h.pipeline->submit(Bytes{});
  h.pipeline->submit(Bytes{2, 0, 0});
  h.pipeline->submit(Bytes(17, 1));
  h.send(s, 0, 0);
  // A damaged access unit: wait for a keyframe and ask for one.
  Bytes damaged = s.accessUnits[1];
  damaged.resize(damaged.size() / 2);
  damaged[0] = 0x7F;  // NAL length far past the end
  h.pipeline->submit(VideoFrame(1, 0, false, 256, 128, {}, damaged).encoded());
  h.send(s, 2, 2);
  EXPECT_EQ(h.displayed, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(h.keyframeRequests, 1);
  h.send(s, 0, 3);
  EXPECT_EQ(h.displayed.back(), 3u);
  // An empty access unit on a keyframe cannot be decoded either.
  h.now += 1s;
  h.pipeline->submit(VideoFrame(4, 0, true, 256, 128, s.parameterSets, {}).encoded());
  h.idle();
  EXPECT_EQ(h.keyframeRequests, 2);
  // Parameter sets that make no format leave the old one in place.
  h.pipeline->submit(VideoFrame(5, 0, true, 256, 128, {Bytes{0x40, 0x01}}, s.accessUnits[0]).encoded());
  h.idle();
  EXPECT_EQ(h.displayed.back(), 5u);
  EXPECT_GT(h.pipeline->takeStats().kbps, 0);
}

TEST(VideoPipeline, InvalidSessionMakesANewDecoderAtOnce) {
  Harness h;
  const auto& s = stream420();
  h.send(s, 0, 0);
  h.factory->invalidSessions = 1;
  h.send(s, 1, 1);
  EXPECT_EQ(h.factory->creations, 2);
  EXPECT_EQ(h.keyframeRequests, 1);
  h.send(s, 0, 2);
  EXPECT_EQ(h.displayed, (std::vector<std::uint32_t>{0, 2}));
}

TEST(VideoPipeline, FallsBackToTheSinkWhenNoDecoderCanBeMade) {
  Harness h;
  h.factory->failCreation = true;
  const auto& s = stream420();
  h.send(s, 0, 1);
  h.send(s, 1, 2);
  const auto other = hevc_test::encode(128, 64, 1, true);
  h.send(other, 0, 3);
  EXPECT_EQ(h.logs, (std::vector<std::string>{"libavcodec decoder failed (-12911); letting the display layer decode",
                                              "display layer: no decoder could be made; nothing is shown",
                                              "stream is 4:4:4"}));
  EXPECT_EQ(h.factory->creations, 1);
  EXPECT_EQ(h.sink->state().compressed, 3);
  EXPECT_EQ(h.images, 0);
  // The sink decodes nothing: no frame counts as shown.
  EXPECT_TRUE(h.displayed.empty());
  const auto stats = h.pipeline->takeStats();
  EXPECT_EQ(stats.decoder, "layer, 4:4:4");
  EXPECT_FALSE(stats.decodeMs);
  EXPECT_FALSE(stats.frameAgeMs);
  EXPECT_EQ(stats.fps, 0);
}

TEST(VideoPipeline, TheLayerDecodesWhenThePipelineCannotOrSaysSo) {
  auto factory = std::make_shared<CountingFactory>();
  factory->failCreation = true;
  // The layer's own decoder comes from a factory that works; the pipeline's does not.
  auto layer = std::make_shared<DisplayLayer>(std::shared_ptr<VideoDecoderFactory>(platform::makeHevcDecoderFactory()));
  std::vector<std::uint32_t> displayed;
  VideoPipeline pipeline({factory, layer, {}, {}, [](VideoPipeline::LogLevel, const std::string&) {}});
  pipeline.onDisplayed = [&](int, int, std::uint32_t n, double) { displayed.push_back(n); };
  const auto& s = stream420();
  for (std::uint32_t i = 0; i < 3; ++i)
    pipeline.submit(VideoFrame(i, 0, s.keyframes[i], 256, 128, s.keyframes[i] ? s.parameterSets : std::vector<Bytes>{},
                               s.accessUnits[i])
                        .encoded());
  ASSERT_TRUE(pipeline.waitUntilIdle(60s)) << "the pipeline did not finish its work";
  EXPECT_EQ(displayed, (std::vector<std::uint32_t>{0, 1, 2}));
  ASSERT_TRUE(layer->latest());
  EXPECT_EQ(layer->latest()->width, 256);
  EXPECT_FALSE(layer->failure());

  // A layer without a decoder shows nothing, counts nothing and has the text for the view.
  auto blind = std::make_shared<DisplayLayer>();
  int notified = 0;
  blind->setObserver([&] { ++notified; });
  const CompressedSample sample{std::make_shared<VideoFormatDescription>(*factory->describe(s.parameterSets)),
                                s.accessUnits[0], true};
  EXPECT_EQ(blind->enqueueCompressed(sample), PictureSink::Shown::noDecoder);
  EXPECT_EQ(blind->failure(), std::string(DisplayLayer::noDecoderText));
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(blind->counts().arrived, 0);
}

TEST(VideoPipeline, ASlowDecoderSkipsToTheNewestKeyframe) {
  Harness h;
  const auto& s = stream420();
  h.factory->hold(true);
  h.submit(s, 0, 0);
  ASSERT_TRUE(h.factory->waitForHeldDecodes(1)) << "frame 0 never reached the decoder";
  for (std::uint32_t n = 1; n <= 4; ++n) h.submit(s, n, n);
  h.submit(s, 0, 5);  // a keyframe: what waits before it is left out
  h.submit(s, 1, 6);
  h.factory->hold(false);
  h.idle();
  EXPECT_EQ(h.displayed, (std::vector<std::uint32_t>{0, 5, 6}));
  EXPECT_EQ(h.keyframeRequests, 0);
  EXPECT_EQ(h.pipeline->takeStats().gaps, 0);  // left out on purpose, not lost
}

TEST(VideoPipeline, ASlowDecoderWithoutAKeyframeAtHandDropsTheBacklogAndAsksForOne) {
  Harness h;
  const auto& s = stream420();
  h.factory->hold(true);
  h.submit(s, 0, 0);
  ASSERT_TRUE(h.factory->waitForHeldDecodes(1)) << "frame 0 never reached the decoder";
  // More frames than may wait, and one of them lost on the way (number 3).
  for (std::uint32_t n : {1u, 2u, 4u, 5u}) h.submit(s, n, n);
  h.factory->hold(false);
  h.idle();
  EXPECT_EQ(h.displayed, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(h.keyframeRequests, 1);
  h.send(s, 1, 6);  // still waiting for the keyframe
  h.send(s, 0, 7);
  h.send(s, 1, 8);
  EXPECT_EQ(h.displayed, (std::vector<std::uint32_t>{0, 7, 8}));
  EXPECT_EQ(h.pipeline->takeStats().gaps, 1);
}

TEST(VideoPipeline, StatisticsAgesFlushesAndRendererLines) {
  Harness h;
  const auto& s = stream420();
  h.pipeline->setClockOffset(5'000'000);
  h.send(s, 0, 600, true, h.wallNow + 5'000'000 - 20'000);
  EXPECT_DOUBLE_EQ(h.lastAge, 20.0);
  h.sink->setFull();
  h.send(s, 1, 601);
  EXPECT_EQ(h.sink->state().flushes, 1);
  h.sink->setFull();
  h.send(s, 0, 0);
  ASSERT_EQ(h.logs.size(), 2u);
  EXPECT_EQ(h.logs[0], "renderer: frame 600 256x128, 0 backlog flushes so far");
  EXPECT_EQ(h.logs[1], "renderer: frame 0 256x128, 2 backlog flushes so far");

  h.now += 2s;
  auto stats = h.pipeline->takeStats();
  EXPECT_DOUBLE_EQ(stats.fps, 1.5);
  EXPECT_TRUE(stats.decodeMs && *stats.decodeMs > 0);
  EXPECT_GT(stats.kbps, 0);
  stats = h.pipeline->takeStats();  // no time passed: taken as 1 ms
  EXPECT_EQ(stats.fps, 0);
  EXPECT_EQ(stats.kbps, 0);
  EXPECT_FALSE(stats.decodeMs);
  EXPECT_FALSE(stats.frameAgeMs);

  h.pipeline->reset();
  h.idle();
  EXPECT_FALSE(h.sink->state().picture);
  h.send(s, 1, 1);  // after a reset only a keyframe starts the picture again
  EXPECT_EQ(h.displayed.size(), 3u);
}

// A stream change: the old encoder's last picture comes after the new stream's keyframe, in
// order or overtaken by it. It never reaches the decoder (slice threads on, as in a session),
// and the new stream goes on without a keyframe asked for.
TEST(VideoPipeline, PicturesOfTheOldStreamNeverReachTheNewDecoder) {
  const auto& before = stream420();
  const auto smaller = hevc_test::encode(192, 96, 3, false);
  const auto sameSize = hevc_test::encode(256, 128, 3, false, "superfast");
  struct Case {
    const char* name;
    const hevc_test::Stream& after;
    bool overtaken;  // the old picture's number is below the keyframe's
  } cases[] = {{"another size", smaller, false}, {"the same size", sameSize, false}, {"overtaken", smaller, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.send(before, 0, 0, true, 1000);
    h.send(before, 1, 1, true, 1010);
    const std::uint32_t key = c.overtaken ? 3 : 2, old = c.overtaken ? 2 : 3;
    h.send(c.after, 0, key, true, 1030);
    h.send(before, 2, old, true, 1020);
    h.send(c.after, 1, 4, true, 1040);
    h.send(c.after, 2, 5, true, 1050);
    EXPECT_EQ(h.displayed, (std::vector<std::uint32_t>{0, 1, key, 4, 5}));
    EXPECT_EQ(h.factory->decodes, 5);
    EXPECT_EQ(h.keyframeRequests, 0);
    EXPECT_EQ(h.pipeline->takeStats().gaps, c.overtaken ? 1 : 0);  // seen before the late one came
    ASSERT_TRUE(h.sink->state().picture);
    EXPECT_EQ(h.sink->state().picture->width, c.after.width);
  }
}

// Frames older than the stream beyond what an old encoder leaves behind: the host's clock went
// back, and a keyframe starts the picture again.
TEST(VideoPipeline, ManyOlderFramesInARowAskForAKeyframe) {
  Harness h;
  const auto& s = stream420();
  h.send(s, 0, 0, true, 5000);
  for (std::uint32_t n = 1; n <= VideoPipeline::maxStaleFrames + 1; ++n) h.send(s, 1, n, true, 10);
  EXPECT_EQ(h.displayed, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(h.keyframeRequests, 1);
  h.send(s, 0, 20, true, 20);
  h.send(s, 1, 21, true, 30);
  EXPECT_EQ(h.displayed, (std::vector<std::uint32_t>{0, 20, 21}));
}

// A decoder that never returns: the decode is given up once its bound passes on the pipeline's
// clock, a keyframe is asked for at once (a request just made notwithstanding), and a fresh
// decoder shows the next keyframe. The given-up decode coming back later changes nothing.
TEST(VideoPipeline, ADecodeThatNeverReturnsIsGivenUpForAFreshDecoder) {
  Harness h(1s);
  const auto& s = stream420();
  h.send(s, 1, 0);  // no keyframe yet: one request
  ASSERT_EQ(h.keyframeRequests, 1);
  h.send(s, 0, 1);
  h.factory->hold(true);
  h.submit(s, 1, 2);
  ASSERT_TRUE(h.factory->waitForHeldDecodes(1)) << "frame 2 never reached the decoder";
  h.now += 999ms;
  EXPECT_FALSE(h.pipeline->waitUntilIdle(200ms)) << "given up before its bound";
  h.now += 1ms;
  h.idle();  // back once the decode was given up
  EXPECT_EQ(h.keyframeRequests, 2);
  EXPECT_EQ(h.factory->creations, 2);
  EXPECT_EQ(h.logs,
            (std::vector<std::string>{"decoder: no answer in 1000 ms; given up, a fresh one waits for a keyframe"}));
  h.send(s, 3, 3);  // still waiting for the keyframe
  h.factory->hold(false);
  h.send(s, 0, 4);
  h.send(s, 1, 5);
  EXPECT_EQ(h.displayed, (std::vector<std::uint32_t>{1, 4, 5}));
  EXPECT_TRUE(h.stallReports().empty());
}

// Decodes that hang for good cost a thread each, so past a few no decoder is made, in any session
// of the process: the picture stops and the pipeline says so. Once they return the pipeline says
// that too, asks for a keyframe by itself (no frame need come first) and shows it.
TEST(VideoPipeline, DecodersThatKeepHangingStopThePictureWithWordUntilOneReturns) {
  Harness h(1s);
  const auto& s = stream420();
  h.send(s, 0, 0);
  h.factory->hold(true);
  // One more session whose decode hangs: the bound is the process's, not the session's.
  Harness other(1s);
  other.factory->hold(true);
  other.submit(s, 0, 0);
  ASSERT_TRUE(other.factory->waitForHeldDecodes(1)) << "the other session's frame never reached its decoder";
  other.now += 1s;
  other.idle();
  for (int held = 1; held < VideoPipeline::maxStrandedDecoders; ++held) {
    h.submit(s, 0, static_cast<std::uint32_t>(held));
    ASSERT_TRUE(h.factory->waitForHeldDecodes(held)) << "keyframe " << held << " never reached the decoder";
    h.now += 1s;
    h.idle();
  }
  EXPECT_EQ(BoundedDecoder::stranded(), VideoPipeline::maxStrandedDecoders);
  const int made = h.factory->creations, decodes = h.factory->decodes;
  EXPECT_EQ(made, VideoPipeline::maxStrandedDecoders - 1);
  EXPECT_EQ(h.logs.back(), "decoder: 3 given-up decodes still run; no decoder until one returns, the picture waits");
  EXPECT_EQ(h.stallReports(), (std::vector<bool>{true}));
  const int requests = h.keyframeRequests;
  h.now += 1s;
  h.send(s, 0, 3);
  h.send(s, 1, 4);
  EXPECT_EQ(h.factory->decodes, decodes);
  EXPECT_EQ(h.displayed, (std::vector<std::uint32_t>{0}));

  other.factory->hold(false);  // one returns
  EXPECT_TRUE(vztest::waitUntil([&] { return h.stallReports().size() == 2; }, 30s))
      << "no word of the decoder coming back";
  h.idle();
  EXPECT_EQ(h.stallReports(), (std::vector<bool>{true, false}));
  EXPECT_EQ(h.keyframeRequests, requests + 1);
  EXPECT_EQ(h.logs.back(), "decoder: a given-up decode returned; a fresh decoder waits for a keyframe");
  h.factory->hold(false);
  h.send(s, 0, 5);
  h.send(s, 1, 6);
  EXPECT_EQ(h.displayed, (std::vector<std::uint32_t>{0, 5, 6}));
  EXPECT_EQ(h.factory->creations, made + 1);
}

// Destroying the pipeline during a decode that never returns does not wait for it.
TEST(VideoPipeline, DestroyingThePipelineDoesNotWaitForAStuckDecode) {
  Harness h(std::chrono::hours(1));
  const auto& s = stream420();
  h.factory->hold(true);
  h.submit(s, 0, 0);
  ASSERT_TRUE(h.factory->waitForHeldDecodes(1)) << "frame 0 never reached the decoder";
  auto destroyed = std::async(std::launch::async, [&] { h.pipeline.reset(); });
  const auto status = destroyed.wait_for(60s);
  h.factory->hold(false);  // the given-up decode returns into what it owns alone
  EXPECT_EQ(status, std::future_status::ready);
}
