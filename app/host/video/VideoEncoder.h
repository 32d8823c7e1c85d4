#pragma once
// HEVC encoding of one stream configuration, tuned for interactive streaming: real time,
// no reordering, keyframes only on request (and for the first picture), a bitrate the caller
// changes while the stream runs. encode() returns at once; each picture reaches `output` on the
// encoder's own thread as an EncodedFrame.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/protocol/Bytes.h"
#include "platform/PixelBuffer.h"

namespace platform {
class HevcEncoder;
class HevcInput;
}

namespace vzhost {

struct EncodedFrame {
  bool isKeyframe = false;
  std::int64_t captureTime = 0;  // the capture time passed to encode, wall-clock microseconds
  int width = 0;
  int height = 0;
  std::vector<zuzoze::Bytes> parameterSets;  // keyframes: VPS, SPS, PPS as raw NAL units; else empty
  zuzoze::Bytes accessUnit;                  // NAL units, each after its 4-byte big-endian length
  double encodeMs = 0;                       // from the encode call to the output
};

class VideoEncoderError : public std::runtime_error {
 public:
  explicit VideoEncoderError(int code, const std::string& detail = {})
      : std::runtime_error("HEVC encoder unavailable (" + std::to_string(code) + ")"), code(code), detail(detail) {}
  std::string description() const { return what(); }
  std::string domain() const { return "VideoEncoder"; }
  int code;
  std::string detail;
};

class VideoEncoder {
 public:
  using Output = std::function<void(EncodedFrame)>;
  // Monotonic microseconds, read as each picture is handed in: the rate control's time.
  using Clock = std::function<std::int64_t()>;

  // Throws VideoEncoderError when no encoder can be made for this configuration. `clock`
  // unset: the steady clock.
  VideoEncoder(int width, int height, int fps, std::int64_t bitrate, bool hdr, bool fullChroma, Output output,
               Clock clock = {});
  // Around an encoder already made (tests give their own).
  VideoEncoder(std::unique_ptr<platform::HevcEncoder> codec, int width, int height, int fps, Output output);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  int fps() const { return fps_; }
  bool lowLatency() const { return lowLatency_; }

  // Applied from the next picture on, without a keyframe; nothing once invalidated.
  void setBitrate(std::int64_t bitsPerSecond);
  // Converts the picture (of any size: it is scaled to the stream's) on the calling thread,
  // queues it and returns. While the encoder is busy only the newest picture waits; a keyframe
  // request of a dropped picture moves to the next one.
  void encode(std::shared_ptr<platform::PixelBuffer> picture, std::int64_t captureTime, bool forceKeyframe);
  // Stops the encoder; later encode and setBitrate calls do nothing. Idempotent.
  void invalidate();

  static bool encodesFullChroma();
  // Pictures the encoder may hold waiting; beyond it the oldest waiting picture is dropped.
  // Each picture waiting adds a whole encode to the picture's age and nothing to the rate: a
  // busy encoder takes the next picture as soon as it is done either way.
  static constexpr std::size_t maxBacklog = 1;

 private:
  struct Job {
    std::shared_ptr<const platform::HevcInput> picture;
    std::int64_t captureTime = 0;
    bool forceKeyframe = false;
    std::chrono::steady_clock::time_point submitted{};
    std::int64_t monotonicMicros = 0;
  };
  void run();
  void begin();

  int width_, height_, fps_;
  bool lowLatency_ = false;
  Output output_;
  Clock clock_;
  std::unique_ptr<platform::HevcEncoder> codec_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool valid_ = true;
  bool carriedKeyframe_ = false;  // asked of a picture that was never encoded
  std::int64_t frameIndex_ = 0;
  std::thread worker_;
};

}  // namespace vzhost
