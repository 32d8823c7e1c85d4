// Encodes test-pattern pictures in every profile and checks the streams with independent tools:
// ffprobe for codec, profile, pixel format and keyframes; ffmpeg's HEVC decoder for the picture
// (the pattern's frame-number squares must read back).
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/host/TestPatternSource.h"
#include "app/host/VideoEncoder.h"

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

std::shared_ptr<platform::PixelBuffer> patternPicture(platform::PixelBufferPool& pool, std::uint64_t frame, bool hdr,
                                                      bool fullChroma) {
  auto buffer = pool.take();
  QImage image(buffer->data(), buffer->width(), buffer->height(), static_cast<qsizetype>(buffer->stride()),
               hdr ? QImage::Format_RGBA64_Premultiplied : QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  TestPatternSource::draw(painter, buffer->width(), buffer->height(), frame, 60, 0, std::nullopt, hdr, fullChroma);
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
    encoder.encode(patternPicture(*pool, static_cast<std::uint64_t>(i), prof.hdr, prof.fullChroma), 1000 + i, i == 5);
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

TEST(VideoEncoder, BitrateChangesWhileRunning) {
  const int W = 640, H = 360;
  Collector got;
  VideoEncoder encoder(W, H, 60, 20'000'000, false, false, got.output());
  auto pool = platform::PixelBufferPool::make(W, H, platform::PixelFormat::bgra8);
  auto average = [&](int from, int to) {
    std::size_t sum = 0;
    for (int i = from; i < to; ++i) sum += got.frames[std::size_t(i)].accessUnit.size();
    return sum / std::size_t(to - from);
  };
  int n = 0;
  for (; n < 30; ++n) {
    encoder.encode(patternPicture(*pool, std::uint64_t(n) * 7, false, false), n, false);
    got.waitFor(std::size_t(n + 1));
  }
  encoder.setBitrate(300'000);
  for (; n < 60; ++n) {
    encoder.encode(patternPicture(*pool, std::uint64_t(n) * 7, false, false), n, false);
    got.waitFor(std::size_t(n + 1));
  }
  EXPECT_LT(average(45, 60) * 3, average(10, 30)) << average(45, 60) << " vs " << average(10, 30);
}

TEST(VideoEncoder, InvalidateStopsOutputAndWrongSizesAreRejected) {
  Collector got;
  VideoEncoder encoder(320, 240, 30, 1'000'000, false, false, got.output());
  auto wrong = platform::PixelBufferPool::make(160, 120, platform::PixelFormat::bgra8);
  encoder.encode(wrong->take(), 1, true);
  encoder.invalidate();
  encoder.invalidate();
  auto pool = platform::PixelBufferPool::make(320, 240, platform::PixelFormat::bgra8);
  encoder.encode(pool->take(), 2, true);
  encoder.setBitrate(5'000'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard g(got.lock);
  EXPECT_TRUE(got.frames.empty());
  EXPECT_THROW(VideoEncoder(321, 240, 30, 1'000'000, false, false, nullptr), VideoEncoderError);
}
