// Encodes test-pattern pictures in every profile and checks the streams with independent tools:
// ffprobe for codec, profile, pixel format and keyframes; ffmpeg's HEVC decoder for the picture
// (the pattern's frame-number squares must read back).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/host/capture/TestPatternSource.h"
#include "app/host/video/VideoEncoder.h"
#include "platform/HevcEncoder.h"

using namespace vzhost;
namespace fs = std::filesystem;

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::shared_ptr<platform::PixelBuffer> patternPicture(platform::PixelBufferPool& pool, std::uint64_t frame,
                                                      bool fullChroma) {
  auto buffer = pool.take();
  TestPatternSource::paint(*buffer, frame, 60, 0, std::nullopt, std::nullopt, fullChroma);
  return buffer;
}

// Collects the encoder's output; encode() waits for each picture so none is dropped as backlog.
struct Collector {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<EncodedFrame> frames;
  VideoEncoder::Output output() {
    return [this](EncodedFrame f) {
      std::lock_guard g(lock);
      frames.push_back(std::move(f));
      cv.notify_all();
    };
  }
  void waitFor(std::size_t n) {
    std::unique_lock l(lock);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return frames.size() >= n; }));
  }
};

// The frames as an Annex B elementary stream, as a file reader expects it.
void writeAnnexB(const fs::path& path, const std::vector<EncodedFrame>& frames) {
  std::ofstream out(path, std::ios::binary);
  const char start[4] = {0, 0, 0, 1};
  for (const auto& f : frames) {
    for (const auto& ps : f.parameterSets) {
      out.write(start, 4);
      out.write(reinterpret_cast<const char*>(ps.data()), static_cast<std::streamsize>(ps.size()));
    }
    std::size_t i = 0;
    while (i + 4 <= f.accessUnit.size()) {
      std::size_t n = (std::size_t(f.accessUnit[i]) << 24) | (std::size_t(f.accessUnit[i + 1]) << 16) |
                      (std::size_t(f.accessUnit[i + 2]) << 8) | f.accessUnit[i + 3];
      ASSERT_LE(i + 4 + n, f.accessUnit.size()) << "length prefix runs past the access unit";
      out.write(start, 4);
      out.write(reinterpret_cast<const char*>(f.accessUnit.data() + i + 4), static_cast<std::streamsize>(n));
      i += 4 + n;
    }
    ASSERT_EQ(i, f.accessUnit.size());
  }
}

struct Profile {
  bool hdr, fullChroma;
  const char* profile;
  const char* pixFmt;
};

}  // namespace

class VideoEncoderProfiles : public ::testing::TestWithParam<Profile> {};

TEST_P(VideoEncoderProfiles, StreamIsValidHevcWithKeyframesOnlyOnRequest) {
  const auto prof = GetParam();
  const int W = 640, H = 360, count = 8;
  Collector got;
  VideoEncoder encoder(W, H, 60, 4'000'000, prof.hdr, prof.fullChroma, got.output());
  EXPECT_TRUE(encoder.lowLatency());
  auto pool = platform::PixelBufferPool::make(
      W, H, prof.hdr ? platform::PixelFormat::rgba64 : platform::PixelFormat::bgra8);
  for (int i = 1; i <= count; ++i) {
    encoder.encode(patternPicture(*pool, static_cast<std::uint64_t>(i), prof.fullChroma), 1000 + i, i == 5);
    got.waitFor(static_cast<std::size_t>(i));
  }
  ASSERT_EQ(got.frames.size(), std::size_t(count));
  for (int i = 0; i < count; ++i) {
    const auto& f = got.frames[std::size_t(i)];
    const bool key = i == 0 || i == 4;
    EXPECT_EQ(f.isKeyframe, key) << i;
    EXPECT_EQ(f.parameterSets.size(), key ? 3u : 0u) << i;
    EXPECT_EQ(f.captureTime, 1001 + i);
    EXPECT_EQ(f.width, W);
    EXPECT_GE(f.encodeMs, 0);
  }
  // VPS, SPS, PPS in that order (NAL types 32, 33, 34) without start codes.
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ((got.frames[0].parameterSets[k][0] >> 1) & 0x3f, 32 + int(k));

  auto dir = fs::temp_directory_path() / ("vz-enc-" + std::to_string(::getpid()) + "-" + prof.pixFmt);
  fs::create_directories(dir);
  auto file = dir / "stream.hevc";
  writeAnnexB(file, got.frames);

  auto stream = run("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,profile,pix_fmt,width,height "
                    "-of default=nw=1 " + file.string());
  EXPECT_NE(stream.find("codec_name=hevc"), std::string::npos) << stream;
  EXPECT_NE(stream.find(std::string("profile=") + prof.profile + "\n"), std::string::npos) << stream;
  EXPECT_NE(stream.find(std::string("pix_fmt=") + prof.pixFmt + "\n"), std::string::npos) << stream;
  EXPECT_NE(stream.find("width=640"), std::string::npos) << stream;
  auto keys = run("ffprobe -v error -show_entries frame=key_frame -of csv=p=0 " + file.string());
  EXPECT_EQ(keys, "1\n0\n0\n0\n1\n0\n0\n0\n");

  // Decode to luma and read the frame-number squares back.
  auto raw = run("ffmpeg -v error -i " + file.string() + " -f rawvideo -pix_fmt gray -");
  ASSERT_EQ(raw.size(), std::size_t(W * H * count));
  const auto bits = TestPatternSource::frameBits(W, H);
  for (int i = 0; i < count; ++i) {
    unsigned value = 0;
    for (int b = 0; b < 16; ++b) {
      int x = int(bits.left + b * bits.step + bits.side / 2), y = int(bits.top + bits.side / 2);
      auto luma = static_cast<unsigned char>(raw[std::size_t(i) * W * H + std::size_t(y) * W + std::size_t(x)]);
      value = (value << 1) | (luma > 128 ? 1u : 0u);
    }
    EXPECT_EQ(value, unsigned(i + 1)) << "picture " << i;
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(AllProfiles, VideoEncoderProfiles,
                         ::testing::Values(Profile{false, false, "Main", "yuv420p"},
                                           Profile{true, false, "Main 10", "yuv420p10le"},
                                           Profile{false, true, "Rext", "yuv444p"},
                                           Profile{true, true, "Rext", "yuv444p10le"}),
                         [](const auto& info) {
                           return std::string(info.param.hdr ? "Hdr" : "Sdr") + (info.param.fullChroma ? "444" : "420");
                         });

// The HDR pattern's stream says it is PQ-coded BT.2020 in video range, and decodes to the levels
// of reference white (203 nits: 58 % PQ) and of four times it (812 nits: 73 % PQ).
TEST(VideoEncoder, HdrPatternStreamCarriesPqTagsAndDecodesToItsLevels) {
  const int W = 640, H = 360, cell = 18;
  Collector got;
  VideoEncoder encoder(W, H, 60, 4'000'000, true, false, got.output());
  auto pool = platform::PixelBufferPool::make(W, H, platform::PixelFormat::rgba64);
  encoder.encode(patternPicture(*pool, 1, false), 1000, false);
  got.waitFor(1);
  auto dir = fs::temp_directory_path() / ("vz-enc-hdr-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto file = dir / "stream.hevc";
  writeAnnexB(file, got.frames);
  auto tags = run("ffprobe -v error -select_streams v:0 -show_entries "
                  "stream=color_range,color_space,color_transfer,color_primaries -of default=nw=1 " + file.string());
  EXPECT_EQ(tags, "color_range=tv\ncolor_space=bt2020nc\ncolor_transfer=smpte2084\ncolor_primaries=bt2020\n");
  auto raw = run("ffmpeg -v error -i " + file.string() + " -f rawvideo -pix_fmt gray10le -");
  ASSERT_EQ(raw.size(), std::size_t(W * H * 2));
  auto luma = [&](int x, int y) {
    std::uint16_t v;
    std::memcpy(&v, raw.data() + (std::size_t(y) * W + std::size_t(x)) * 2, 2);
    return int(v);
  };
  // The stream's video range (64 + 876 E') comes out of ffmpeg's grey at full range: 1023 E'.
  EXPECT_NEAR(luma(W - 4 * cell, H - 3 * cell), 594, 6);
  EXPECT_NEAR(luma(W - 2 * cell, H - 3 * cell), 746, 6);
  fs::remove_all(dir);
}

// Moving content that can fill any of the rates below: soft waves under a fine moving texture.
std::shared_ptr<platform::PixelBuffer> movingPicture(platform::PixelBufferPool& pool, int frame) {
  auto buffer = pool.take();
  const int w = buffer->width(), h = buffer->height();
  const double t = frame;
  std::vector<double> a(static_cast<std::size_t>(w)), b(static_cast<std::size_t>(w));
  for (int x = 0; x < w; ++x) {
    a[std::size_t(x)] = 50 * std::sin(x * 0.03 + t * 0.11);
    b[std::size_t(x)] = 45 * std::sin(x * 0.8 + t * 0.37);
  }
  for (int y = 0; y < h; ++y) {
    const double c = std::cos(y * 0.05 - t * 0.07), d = std::sin(y * 0.7 - t * 0.29);
    auto* px = buffer->row(y);
    for (int x = 0; x < w; ++x) {
      const int v = int(128 + a[std::size_t(x)] * c + b[std::size_t(x)] * d);
      for (int k = 0; k < 3; ++k) px[x * 4 + k] = static_cast<std::uint8_t>(std::clamp(v + k * 20 - 20, 0, 255));
      px[x * 4 + 3] = 255;
    }
  }
  return buffer;
}

TEST(VideoEncoder, BitrateChangesReachTheNextPicturesWithoutKeyframes) {
  const int W = 640, H = 360, fps = 60;
  Collector got;
  // The pictures are taken at 60 fps, whatever the encoding here takes.
  std::atomic<std::int64_t> now{0};
  VideoEncoder encoder(W, H, fps, 1'000'000, false, false, got.output(), [&] { return now.load(); });
  auto pool = platform::PixelBufferPool::make(W, H, platform::PixelFormat::bgra8);
  int n = 0;
  auto run = [&](int frames) {
    for (int end = n + frames; n < end; ++n) {
      now = std::int64_t(n) * 1'000'000 / fps;
      encoder.encode(movingPicture(*pool, n), now, false);
      got.waitFor(std::size_t(n + 1));
    }
  };
  auto bits = [&](int from, int to) {
    std::int64_t sum = 0;
    for (int i = from; i < to; ++i) sum += std::int64_t(got.frames[std::size_t(i)].accessUnit.size()) * 8;
    return sum;
  };
  run(fps);
  for (std::int64_t rate : {8'000'000, 2'000'000}) {
    encoder.setBitrate(rate);
    const int change = n;
    run(fps + 30);
    // The second after the change carries the new rate.
    EXPECT_NEAR(double(bits(change, change + fps)), double(rate), 0.2 * double(rate)) << rate;
    for (int from = change; from + fps <= n; ++from)
      EXPECT_LE(bits(from, from + fps), rate * 3 / 2) << rate << " from picture " << from;
  }
  for (int i = 1; i < n; ++i) EXPECT_FALSE(got.frames[std::size_t(i)].isKeyframe) << i;
}

TEST(VideoEncoder, PicturesOfAnotherSizeAreScaledAndInvalidateStopsOutput) {
  Collector got;
  VideoEncoder encoder(320, 240, 30, 1'000'000, false, false, got.output());
  auto larger = platform::PixelBufferPool::make(640, 480, platform::PixelFormat::bgra8);
  encoder.encode(larger->take(), 1, true);
  got.waitFor(1);
  EXPECT_EQ(got.frames.front().width, 320);
  EXPECT_TRUE(got.frames.front().isKeyframe);
  encoder.invalidate();
  encoder.invalidate();
  auto pool = platform::PixelBufferPool::make(320, 240, platform::PixelFormat::bgra8);
  encoder.encode(pool->take(), 2, true);
  encoder.setBitrate(5'000'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard g(got.lock);
  EXPECT_EQ(got.frames.size(), 1u);
  EXPECT_THROW(VideoEncoder(321, 240, 30, 1'000'000, false, false, nullptr), VideoEncoderError);
}

namespace {

// A stand-in encoder: no conversion, and a one-byte frame per picture, keyframes where asked.
class StubCodec : public platform::HevcEncoder {
 public:
  std::shared_ptr<const platform::HevcInput> convert(const platform::PixelBuffer&) override {
    return std::make_shared<platform::HevcInput>();
  }
  void setBitrate(std::int64_t) override {}
  int lastStatus() const override { return -1; }
  std::string describe() const override { return "stub"; }
  int frameThreads() const override { return 1; }

 protected:
  static bool output(bool keyframe, std::vector<platform::HevcOutput>& out) {
    platform::HevcOutput o;
    o.isKeyframe = keyframe;
    o.accessUnit = {0, 0, 0, 1, 0};
    out.push_back(std::move(o));
    return true;
  }
};

// Fails its first picture; records what each encode was given.
class FailsFirst final : public StubCodec {
 public:
  struct Call {
    std::int64_t time;
    bool forceKeyframe;
  };
  bool encode(const platform::HevcInput&, std::int64_t time, bool forceKeyframe,
              std::vector<platform::HevcOutput>& out) override {
    std::lock_guard g(lock);
    calls.push_back({time, forceKeyframe});
    called.notify_all();
    return calls.size() > 1 && output(forceKeyframe, out);
  }
  bool waitCalls(std::size_t n) {
    std::unique_lock l(lock);
    return called.wait_for(l, std::chrono::seconds(20), [&] { return calls.size() >= n; });
  }
  std::mutex lock;
  std::condition_variable called;
  std::vector<Call> calls;
};

std::int64_t monotonicMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A keyframe asked of a picture the encoder failed goes to the next picture; and the rate
// control is timed on the monotonic clock, not by capture stamps (wall-clock time, which may
// step back an hour).
TEST(VideoEncoder, AFailedKeyframeIsCarriedAndTheRateControlKeepsMonotonicTime) {
  auto codec = std::make_unique<FailsFirst>();
  auto& calls = *codec;
  Collector got;
  VideoEncoder encoder(std::move(codec), 320, 240, 60, got.output());
  auto pool = platform::PixelBufferPool::make(320, 240, platform::PixelFormat::bgra8);
  const std::int64_t wall = 1'800'000'000'000'000;
  const auto before = monotonicMicros();
  encoder.encode(pool->take(), wall, true);
  ASSERT_TRUE(calls.waitCalls(1));
  encoder.encode(pool->take(), wall - 3'600'000'000, false);  // the wall clock stepped back
  got.waitFor(1);
  encoder.encode(pool->take(), wall + 10'000, false);
  got.waitFor(2);
  const auto after = monotonicMicros();
  std::lock_guard g(calls.lock);
  ASSERT_EQ(calls.calls.size(), 3u);
  EXPECT_TRUE(got.frames[0].isKeyframe);
  EXPECT_FALSE(got.frames[1].isKeyframe);
  EXPECT_EQ(got.frames[0].captureTime, wall - 3'600'000'000);  // the frame keeps its capture stamp
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(calls.calls[i].time, before) << i;
    EXPECT_LE(calls.calls[i].time, after) << i;
    if (i) {
      EXPECT_GE(calls.calls[i].time, calls.calls[i - 1].time) << i;
    }
  }
}

namespace {

// An encoder that holds each picture until the test lets it go, as a slow encoder would.
class Gated final : public StubCodec {
 public:
  bool encode(const platform::HevcInput&, std::int64_t, bool forceKeyframe,
              std::vector<platform::HevcOutput>& out) override {
    std::unique_lock l(lock);
    ++started;
    changed.notify_all();
    changed.wait(l, [&] { return open; });
    return output(forceKeyframe, out);
  }
  bool waitStarted(int n) {
    std::unique_lock l(lock);
    return changed.wait_for(l, std::chrono::seconds(20), [&] { return started >= n; });
  }
  void release() {
    {
      std::lock_guard g(lock);
      open = true;
    }
    changed.notify_all();
  }
  std::mutex lock;
  std::condition_variable changed;
  int started = 0;
  bool open = false;
};

}  // namespace

// While the encoder is busy, only the newest picture waits: each older one would add a whole
// picture's encode to what the user sees. A keyframe asked of a dropped picture moves on.
TEST(VideoEncoder, ABusyEncoderHasOnlyTheNewestPictureWaiting) {
  auto codec = std::make_unique<Gated>();
  auto& gate = *codec;
  Collector got;
  VideoEncoder encoder(std::move(codec), 320, 240, 60, got.output());
  auto pool = platform::PixelBufferPool::make(320, 240, platform::PixelFormat::bgra8);
  encoder.encode(pool->take(), 1, false);
  ASSERT_TRUE(gate.waitStarted(1));
  encoder.encode(pool->take(), 2, true);
  encoder.encode(pool->take(), 3, false);
  encoder.encode(pool->take(), 4, false);
  gate.release();
  got.waitFor(2);
  // Nothing else is on its way: the encoder's thread only ends with it.
  encoder.invalidate();
  std::lock_guard g(got.lock);
  ASSERT_EQ(got.frames.size(), 2u);
  EXPECT_EQ(got.frames[1].captureTime, 4);
  EXPECT_TRUE(got.frames[1].isKeyframe);
}

// A picture that was being encoded when the stream was given up never goes out: it belongs to the
// old stream, and a client that has the new stream's keyframe would decode it against the wrong
// pictures.
TEST(VideoEncoder, APictureInTheEncoderWhenInvalidatedIsNotSent) {
  auto codec = std::make_unique<Gated>();
  auto& gate = *codec;
  Collector got;
  {
    VideoEncoder encoder(std::move(codec), 320, 240, 60, got.output());
    auto pool = platform::PixelBufferPool::make(320, 240, platform::PixelFormat::bgra8);
    encoder.encode(pool->take(), 1, true);
    ASSERT_TRUE(gate.waitStarted(1));
    encoder.invalidate();
    gate.release();
  }  // the encoder's thread has ended here
  std::lock_guard g(got.lock);
  EXPECT_EQ(got.frames.size(), 0u);
}
