// The Wayland capture's PipeWire side against sources of the test's own on a PipeWire of its own:
// it reads only what a buffer's chunk and cursor metadata hold, follows only the nodes of the
// session that handed them over, lists each monitor at the shape its pictures have, keeps each
// monitor's display id across re-shares, and survives re-shares and resizes while sessions grab.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "platform/linux/wayland/PortalSession.h"
#include "platform/linux/wayland/PipeWireCapture.h"
#include "tests/platform/PipeWireProducer.h"

using namespace std::chrono_literals;

namespace {

using platform::PortalSession;
using platform::PortalStream;
using platform::wayland::PipeWireCapture;
using vztest::FakeMonitorSource;
using vztest::SentFrame;

// A portal session that runs with the streams the test gives it, on the test's PipeWire.
class FakePortal final : public PortalSession {
 public:
  explicit FakePortal(const vztest::PrivatePipeWire& pw) : pw_(pw) {}
  std::string desktopName() override { return "the test desktop"; }
  void share(std::vector<PortalStream> streams) {
    std::lock_guard g(lock_);
    streams_ = std::move(streams);
    state_ = State::running;
    ++generation_;
  }
  // The session ends: its streams with it, as the portal's do.
  void end() {
    std::lock_guard g(lock_);
    streams_.clear();
    state_ = State::closed;
  }

  void setTokenFile(const std::string&) override {}
  void stop() override { end(); }
  void onEnd(std::function<bool()>) override {}
  void streamsEnded(std::uint64_t generation) override { ended_ = generation; }
  // The session whose every stream the capture saw end; 0 for none.
  std::uint64_t ended() const { return ended_; }
  void setInputDevices(bool, bool) override {}
  void open(bool) override {}
  bool ensure(std::chrono::milliseconds) override { return state() == State::running; }
  State state() override { return state_; }
  std::string why() override { return {}; }
  std::vector<PortalStream> streams() override {
    std::lock_guard g(lock_);
    return streams_;
  }
  std::uint64_t generation() override { return generation_; }
  int openPipeWireRemote() override { return state() == State::running ? pw_.connect() : -1; }
  bool injects() override { return false; }
  bool offersInput() override { return true; }
  bool asksTheUser() override { return true; }
  void setMadeMonitor(std::optional<std::pair<int, int>>) override {}
  void onStart(std::function<void()>) override {}
  std::vector<std::string> leftOut() override { return {}; }
  std::shared_ptr<platform::Clipboard> clipboard() override { return nullptr; }
  void pointerMotion(std::uint32_t, double, double) override {}
  void pointerButton(int, bool) override {}
  void pointerAxis(double, double, bool) override {}
  void pointerAxisDiscrete(int, int) override {}
  void keyboardKeycode(int, bool) override {}
  void keyboardKeysymTap(std::uint32_t) override {}

 private:
  const vztest::PrivatePipeWire& pw_;
  std::mutex lock_;  // for the streams
  std::vector<PortalStream> streams_;
  std::atomic<State> state_{State::closed};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> ended_{0};
};

PortalStream at(FakeMonitorSource& source, int x, std::string monitor = {}) {
  PortalStream s;
  s.node = source.node();
  s.x = x, s.width = source.width(), s.height = source.height();
  s.monitor = std::move(monitor);
  return s;
}

// The first pixel of what a grab of the whole monitor gives, as 0xRRGGBB; 0 when no picture.
std::uint32_t colourAt(PipeWireCapture& capture, int x, int w, int h) {
  if (!capture.sync()) return 0;
  auto frame = capture.grab(x, 0, w, h);
  if (!frame) return 0;
  const std::uint8_t* p = frame->row(0);
  return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

class PipeWireCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pw_.ready()) GTEST_SKIP() << pw_.why();
  }
  // A capture connected to `sources`, side by side from x 0, each showing its first picture
  // unless it is to stay `quiet`.
  void connect(const std::vector<FakeMonitorSource*>& sources, const std::vector<std::string>& names = {},
               const std::vector<FakeMonitorSource*>& quiet = {}) {
    std::vector<PortalStream> streams;
    int x = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      streams.push_back(at(*sources[i], x, i < names.size() ? names[i] : std::string()));
      x += sources[i]->width();
    }
    portal_.share(streams);
    ASSERT_TRUE(capture_.sync());
    SentFrame first;
    first.bgrx = 0xff202020;
    x = 0;
    for (auto* s : sources) {
      ASSERT_TRUE(s->streaming()) << "the capture did not link to node " << s->node();
      if (std::find(quiet.begin(), quiet.end(), s) == quiet.end()) {
        ASSERT_TRUE(showFirst(*s, first, [&] { return colourAt(capture_, x, s->width(), s->height()) == 0x202020; }));
      }
      x += s->width();
    }
  }
  // Sends `frame` until `shown` holds. A picture sent as a new link starts can be lost inside
  // PipeWire: both ends say they stream while the consumer is not yet in the graph's cycle. A
  // compositor sends a picture as each stream starts and on every change; this source only when
  // told, so it is told again after a while longer than a busy machine takes to deliver one.
  ::testing::AssertionResult showFirst(FakeMonitorSource& source, const SentFrame& frame,
                                       const std::function<bool()>& shown) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (source.send(frame) && vztest::waitUntil(shown, 5s)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no picture was shown within 30 s";
  }
  // Sends `frame` and waits until `taken` holds: for as long as a busy machine needs when the
  // frame should be taken, else a moment for a fault to show. Then sends an honest one of `marker`
  // and waits for that. The capture takes only the newest of the buffers that wait, so the marker
  // must not be sent while the frame still waits.
  ::testing::AssertionResult sendThenMark(FakeMonitorSource& source, const SentFrame& frame, std::uint32_t marker,
                                          bool shouldBeTaken, const std::function<bool()>& taken) {
    if (!source.send(frame)) return ::testing::AssertionFailure() << "the frame could not be sent";
    if (!vztest::waitUntil(taken, shouldBeTaken ? 20s : 300ms) && shouldBeTaken)
      return ::testing::AssertionFailure() << "the frame was not taken within 20 s";
    SentFrame honest;
    honest.bgrx = marker;
    if (!source.send(honest)) return ::testing::AssertionFailure() << "the marker could not be sent";
    if (!vztest::waitUntil(
            [&] { return colourAt(capture_, 0, source.width(), source.height()) == (marker & 0xffffff); }, 20s))
      return ::testing::AssertionFailure() << "the marker's picture did not come within 20 s";
    return ::testing::AssertionSuccess();
  }

  vztest::PrivatePipeWire pw_;
  FakePortal portal_{pw_};
  // Its primary as the portal says, as on GNOME.
  PipeWireCapture capture_{portal_, {.places = platform::wayland::DesktopFacts::Places::displayConfig},
                           std::make_shared<platform::wayland::WaylandLink>(), [this] { return pw_.connect(); }};
};

TEST_F(PipeWireCaptureTest, TakesOnlyChunksThatHoldTheNegotiatedPicture) {
  FakeMonitorSource source(pw_, 64, 32);
  connect({&source});
  const std::int64_t picture = 64 * 4 * 32, maxsize = picture;
  struct Case {
    const char* what;
    std::int64_t offset, size, stride;
    bool taken;
  };
  const std::vector<Case> cases{
      {"honest", 0, picture, 64 * 4, true},
      {"a stride of 0 means packed rows", 0, picture, 0, true},
      {"a chunk smaller than the picture", 0, picture / 2, 64 * 4, false},
      {"rows narrower than the picture", 0, picture, 4, false},
      {"rows that run past the memory", 0, picture, 64 * 4 * 2, false},
      {"an offset past the memory", maxsize + 4096, picture, 64 * 4, false},
      {"offset and size past the memory", 64, picture, 64 * 4, false},
      {"a size past the memory", 0, maxsize * 2, 64 * 4, false},
      {"a stride the other way", 0, picture, -64 * 4, false},
  };
  std::uint32_t marker = 0xff000001;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = capture_.frameCount(0, 0, 64, 32);
    SentFrame frame;
    frame.bgrx = 0xffabcdef;
    frame.offset = c.offset, frame.size = c.size, frame.stride = c.stride;
    ASSERT_TRUE(sendThenMark(source, frame, ++marker, c.taken,
                             [&] { return capture_.frameCount(0, 0, 64, 32) != before; }));
    EXPECT_EQ(capture_.frameCount(0, 0, 64, 32) - before, c.taken ? 2u : 1u);
  }
}

TEST_F(PipeWireCaptureTest, ReadsTheCursorBitmapOnlyWithinItsMetadata) {
  FakeMonitorSource source(pw_, 64, 32);
  connect({&source});
  const std::uint32_t meta = FakeMonitorSource::kCursorMetaSize;
  struct Case {
    const char* what;
    std::uint32_t bitmapOffset, pixelsOffset, format, width, height;
    std::int32_t stride;
    bool image;
  };
  const std::uint32_t header = sizeof(spa_meta_cursor), bitmap = sizeof(spa_meta_bitmap);
  const std::vector<Case> cases{
      {"honest", header, bitmap, SPA_VIDEO_FORMAT_BGRA, 16, 16, 64, true},
      {"packed rows", header, bitmap, SPA_VIDEO_FORMAT_RGBA, 64, 64, 0, true},
      {"pixels that run past the metadata", header, meta - header - 64, SPA_VIDEO_FORMAT_BGRA, 16, 16, 64, false},
      {"a bitmap header past the metadata", meta - 8, bitmap, SPA_VIDEO_FORMAT_BGRA, 16, 16, 64, false},
      {"rows wider than the metadata", header, bitmap, SPA_VIDEO_FORMAT_BGRA, 16, 16, 4096, false},
      {"rows narrower than the bitmap", header, bitmap, SPA_VIDEO_FORMAT_BGRA, 16, 16, 8, false},
      {"a format of other than 4-byte pixels", header, bitmap, SPA_VIDEO_FORMAT_I420, 16, 16, 64, false},
      {"pixels inside the bitmap's header", header, 4, SPA_VIDEO_FORMAT_BGRA, 16, 16, 64, false},
  };
  std::uint32_t marker = 0xff000001, id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SentFrame frame;
    frame.cursorId = ++id;
    frame.cursorX = static_cast<int>(id), frame.cursorY = 6;  // a new position each time, to wait for
    frame.bitmapOffset = c.bitmapOffset, frame.pixelsOffset = c.pixelsOffset, frame.bitmapFormat = c.format;
    frame.bitmapWidth = c.width, frame.bitmapHeight = c.height, frame.bitmapStride = c.stride;
    frame.cursorAlpha = 0x80;
    const auto serial = capture_.cursor().serial;
    const std::pair position{static_cast<int>(id), 6};
    // The position is read either way: the frame was handled once it is there.
    ASSERT_TRUE(sendThenMark(source, frame, ++marker, true, [&] {
      const auto now = capture_.cursor();
      return now.position == position && (!c.image || now.serial != serial);
    }));
    const auto cursor = capture_.cursor();
    EXPECT_EQ(cursor.position, position);
    ASSERT_EQ(cursor.serial != serial, c.image);
    if (!c.image) continue;
    ASSERT_TRUE(cursor.image);
    EXPECT_EQ(cursor.image->width, int(c.width));
    // 0x10 0x20 0x30 at half alpha, premultiplied; red and blue swap with the byte order.
    const std::uint32_t first = cursor.image->argb.front();
    EXPECT_EQ(first, c.format == SPA_VIDEO_FORMAT_BGRA ? 0x80181008u : 0x80081018u) << std::hex << first;
  }
}

TEST_F(PipeWireCaptureTest, EndsWithTheSessionAndNeverFollowsItsNodeToAnotherProgram) {
  // The session ends: its pictures end for the host at once.
  {
    FakeMonitorSource source(pw_, 64, 32);
    connect({&source});
    SentFrame red;
    red.bgrx = 0xffff0000;
    ASSERT_TRUE(source.send(red));
    ASSERT_TRUE(vztest::waitUntil([&] { return colourAt(capture_, 0, 64, 32) == 0xff0000; }, 20s));
    portal_.end();
    EXPECT_EQ(colourAt(capture_, 0, 64, 32), 0u);
    EXPECT_TRUE(capture_.monitors().empty());
  }
  // The session's stream ends while the portal has not said so yet, and another program starts a
  // stream at once (PipeWire most often hands it the freed node id), sending all along: the host
  // never shows its pictures.
  FakeMonitorSource source(pw_, 64, 32, "shared monitor");
  connect({&source});
  const auto node = source.node();
  source.replace("another program's screencast");
  std::atomic<bool> done{false};
  std::thread theirs([&] {
    SentFrame green;
    green.bgrx = 0xff00ff00;
    while (!done) {
      source.send(green);
      std::this_thread::sleep_for(20ms);
    }
  });
  const bool seen = vztest::waitUntil([&] { return colourAt(capture_, 0, 64, 32) == 0x00ff00; }, 5s);
  done = true;
  theirs.join();
  EXPECT_FALSE(seen) << "the other program's node " << source.node() << " (the session's was " << node << ")";
}

// The desktop may end the sharing and tell only its own side (the portal's backend closed the
// session): the streams end while the portal says the session runs. When every one of them ended
// the grant ends with them; one of two ending is no end of the sharing.
TEST_F(PipeWireCaptureTest, EveryStreamEndingEndsTheGrantAndOneOfTwoDoesNot) {
  for (const bool both : {true, false}) {
    SCOPED_TRACE(both ? "every stream ends" : "one of two ends");
    auto first = std::make_unique<FakeMonitorSource>(pw_, 64, 32);
    FakeMonitorSource second(pw_, 32, 32);
    if (both) connect({first.get()});
    else connect({first.get(), &second});
    const auto generation = portal_.generation();
    first.reset();
    // Where nothing is to happen, the while is the point.
    EXPECT_EQ(vztest::waitUntil([&] { return !capture_.sync() && portal_.ended() == generation; }, both ? 10s : 3s), both)
        << "the grant's end seen for session " << portal_.ended();
    portal_.end();
    capture_.sync();
  }
}

// With nobody looking at the displays (no client connected), the streams' end is the grant's end
// all the same, at once: what was made or opened under it must not wait for the next client.
TEST_F(PipeWireCaptureTest, TheStreamsEndingEndsTheGrantWithNobodyLooking) {
  auto only = std::make_unique<FakeMonitorSource>(pw_, 64, 32);
  connect({only.get()});
  const auto generation = portal_.generation();
  only.reset();
  EXPECT_TRUE(vztest::waitUntil([&] { return portal_.ended() == generation; }, 5s))
      << "the grant's end waited for a look at the displays";
}

// The session's size of a monitor may be from before it turned: the pictures say which way it
// stands. A picture finer than the session's size is the same monitor at a scale (its logical
// size stays); one of another shape is what the monitor shows now.
// A scaled monitor's cursor comes in its pictures' pixels, and each monitor sends its bitmap only
// when the shape changed since it last sent one: the pointer back on a monitor takes that
// monitor's bitmap again, at its scale, not the one another monitor sent last.
TEST_F(PipeWireCaptureTest, TheCursorHasTheBitmapOfTheMonitorItIsOnAtItsScale) {
  FakeMonitorSource plain(pw_, 64, 32), fine(pw_, 128, 64);
  PortalStream left = at(plain, 0), right = at(fine, 64);
  right.width = 64, right.height = 32;
  portal_.share({left, right});
  ASSERT_TRUE(capture_.sync());
  ASSERT_TRUE(plain.streaming() && fine.streaming());
  struct Step {
    FakeMonitorSource* on;
    int x, y, side;  // in its pictures' pixels; side 0: no bitmap
    std::pair<int, int> position;  // on the desktop
    int width;
    double scale;
  };
  const Step steps[] = {
      {&plain, 10, 4, 16, {10, 4}, 16, 1},
      {&fine, 20, 8, 32, {74, 4}, 32, 2},
      {&plain, 12, 4, 0, {12, 4}, 16, 1},
      {&fine, 40, 8, 0, {84, 4}, 32, 2},
  };
  for (const auto& step : steps) {
    SentFrame f;
    f.cursorId = 1;
    f.cursorX = step.x, f.cursorY = step.y;
    f.bitmapWidth = f.bitmapHeight = std::uint32_t(step.side), f.bitmapStride = step.side * 4;
    if (!step.side) f.bitmapOffset = 0;
    ASSERT_TRUE(showFirst(*step.on, f, [&] { return capture_.cursor().position == step.position; }))
        << step.position.first;
    const auto image = capture_.cursor().image;
    ASSERT_TRUE(image) << step.position.first;
    EXPECT_EQ(std::pair(image->width, image->scale), std::pair(step.width, step.scale)) << step.position.first;
  }
}

TEST_F(PipeWireCaptureTest, AMonitorIsListedAtTheShapeItsPicturesHave) {
  const struct {
    int sharedW, sharedH, pictureW, pictureH, listedW, listedH;
  } cases[] = {
      {64, 32, 32, 64, 32, 64},    // turned after the session read its size
      {32, 64, 64, 32, 64, 32},    // and back
      {64, 32, 128, 64, 64, 32},   // twice as fine: the same monitor
      {64, 32, 48, 48, 48, 48},    // another shape altogether: its pixels
  };
  for (const auto& c : cases) {
    FakeMonitorSource source(pw_, c.pictureW, c.pictureH);
    PortalStream shared;
    shared.node = source.node(), shared.width = c.sharedW, shared.height = c.sharedH;
    portal_.share({shared});
    ASSERT_TRUE(capture_.sync());
    ASSERT_TRUE(source.streaming());
    const auto listed = [&] {
      const auto all = capture_.monitors();
      return all.size() == 1 && all[0].width == c.listedW && all[0].height == c.listedH;
    };
    EXPECT_TRUE(vztest::waitUntil(listed, 20s)) << c.pictureW << "x" << c.pictureH << " shared as " << c.sharedW << "x"
                                               << c.sharedH << ": listed " << capture_.monitors().front().width << "x"
                                               << capture_.monitors().front().height;
    // The whole monitor, as listed, is grabbed whole.
    SentFrame f;
    f.bgrx = 0xff00ff00;
    std::shared_ptr<platform::PixelBuffer> frame;
    ASSERT_TRUE(showFirst(source, f, [&] { return bool(frame = capture_.grab(0, 0, c.listedW, c.listedH)); }))
        << c.pictureW << "x" << c.pictureH << " shared as " << c.sharedW << "x" << c.sharedH;
    EXPECT_EQ(frame->width(), c.pictureW);
    EXPECT_EQ(frame->height(), c.pictureH);
    portal_.end();
    capture_.sync();
  }
}

// A monitor turned off under a running session (its stream ends, the portal says nothing) drops
// out of the list while the other goes on streaming; once none is left the capture ends.
TEST_F(PipeWireCaptureTest, AMonitorThatGoesAwayDropsOutWhileTheOtherStreams) {
  FakeMonitorSource a(pw_, 64, 32, "a");
  auto b = std::make_unique<FakeMonitorSource>(pw_, 48, 32, "b");
  connect({&a, b.get()}, {"DP-1", "HDMI-1"});
  ASSERT_EQ(capture_.monitors().size(), 2u);
  b.reset();
  std::vector<platform::MonitorInfo> left;
  ASSERT_TRUE(vztest::waitUntil([&] { return capture_.sync() && (left = capture_.monitors()).size() == 1; }, 20s))
      << "sync " << capture_.sync() << ", listed " << capture_.monitors().size();
  EXPECT_EQ(left[0].id, platform::wayland::displayIdFor("DP-1"));
  // The capture links to the monitor left anew, and a picture sent while that link was still being
  // made never reaches it: a compositor sends one as the new link starts; this source, as the
  // screen changes, until one is shown.
  SentFrame blue;
  blue.bgrx = 0xff0000ff;
  EXPECT_TRUE(vztest::waitUntil([&] { return a.send(blue) && colourAt(capture_, 0, 64, 32) == 0x0000ff; }, 20s,
                                [] { std::this_thread::sleep_for(200ms); }))
      << "the other stopped too";
}

TEST_F(PipeWireCaptureTest, DisplayIdsFollowTheMonitorAcrossReShares) {
  FakeMonitorSource a(pw_, 64, 32, "a"), b(pw_, 48, 32, "b");
  connect({&a, &b}, {"DP-1", "HDMI-1"});
  std::map<int, std::uint32_t> byWidth;
  for (const auto& m : capture_.monitors()) byWidth[m.width] = m.id;
  ASSERT_EQ(byWidth.size(), 2u);
  EXPECT_NE(byWidth[64], byWidth[48]);
  for (auto [width, id] : byWidth) EXPECT_FALSE(id >= 9001 && id <= 9100) << "a test display's id";

  // Shared again, listed the other way round and on new nodes: each keeps its id.
  FakeMonitorSource a2(pw_, 64, 32, "a again"), b2(pw_, 48, 32, "b again");
  connect({&b2, &a2}, {"HDMI-1", "DP-1"});
  for (const auto& m : capture_.monitors()) EXPECT_EQ(m.id, byWidth[m.width]) << m.name;
}

// Sessions grab while the desktop is shared again and the virtual display changes size; each
// grab's monitor may go at any moment (run under ThreadSanitizer).
TEST_F(PipeWireCaptureTest, GrabsSurviveReSharesAndResizes) {
  // `quiet` never sends a picture: a grab of it waits for its first one across the next change;
  // `a` sends its first while the grabs run.
  FakeMonitorSource a(pw_, 64, 32, "a"), quiet(pw_, 48, 32, "quiet"), made(pw_, 40, 30, "made");
  connect({&a, &quiet}, {}, {&a, &quiet});
  std::atomic<bool> done{false};
  std::atomic<int> grabs{0};
  auto grabber = [&](int x, int w, int h) {
    while (!done) {
      capture_.sync();
      if (capture_.grab(x, 0, w, h)) ++grabs;
      capture_.grab(x + 4, 4, 8, 8);
      capture_.monitors();
    }
  };
  auto sender = [&] {
    SentFrame f;
    while (!done) {
      f.bgrx += 1;
      a.send(f);
    }
  };
  std::thread one(grabber, 0, 64, 32), two(grabber, 64, 48, 32), three(grabber, 112, 36, 30), frames(sender);
  // Slower than a grab's wait for a first picture, so that grabs wait across changes.
  for (int i = 0; i < 16; ++i) {
    if (i % 2) {
      portal_.share({at(a, 0), at(quiet, 64)});
    } else {
      platform::wayland::MadeMonitor m;
      m.id = 77, m.node = made.node(), m.width = 40 - i % 4, m.height = 30;
      capture_.setMade(m);
    }
    capture_.sync();
    std::this_thread::sleep_for(250ms);
  }
  capture_.setMade(std::nullopt);
  done = true;
  one.join(), two.join(), three.join(), frames.join();
  EXPECT_GT(grabs.load(), 0);
}

}  // namespace
