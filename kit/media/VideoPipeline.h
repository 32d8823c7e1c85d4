#pragma once
// The client's decode-and-display engine for one session. Frame bytes go in
// through `submit`; on the pipeline's own serial thread each frame is parsed,
// checked for gaps by frame number (then everything up to the next keyframe is
// dropped while a keyframe is asked for, at most every 0.5 s), new parameter
// sets make a new decoder, and decoded pictures go to the picture sink. When
// no decoder can be made the compressed frames go to the sink instead.
//
// The frames waiting for the decoder are bounded: a decoder that falls behind
// skips to the newest keyframe that arrived, and with none at hand drops what
// waits and asks for one, so latency never grows behind a backlog.
//
// A stream change never feeds the new decoder a picture of the old stream: a frame captured
// before the new stream's first keyframe, or one of another size, is left out on the way in.
// A decode that does not come back within its bound is given up with its thread: a fresh
// decoder waits for a keyframe, asked for at once. Given-up decodes that still run are bounded in
// the whole process (`maxStrandedDecoders`): at the bound no decoder is made, the picture stops and
// `onStalled` says so, until one of them returns; then a fresh decoder asks for a keyframe.
//
// Threads: `submit`, `reset` and `setClockOffset` may come from any thread;
// `takeStats` from the owner's thread. The callbacks run on the decode thread
// and must not destroy the pipeline. Destroying the pipeline skips work that
// has not started yet and gives up a decode in progress, so it never waits on the codec.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "kit/media/BoundedDecoder.h"
#include "kit/media/VideoDecoding.h"
#include "kit/media/VideoFrame.h"
#include "kit/media/WallClock.h"

namespace zuzoze {

class VideoPipeline {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
  enum class LogLevel { notice, error };
  using Log = std::function<void(LogLevel, const std::string&)>;

  struct Options {
    std::shared_ptr<VideoDecoderFactory> decoders;  // required
    std::shared_ptr<PictureSink> sink;              // required
    MonotonicClock monotonic;                       // keyframe-request throttle, statistics, decode bound
    WallClockSource wallClock;                      // frame ages
    Log log;                                        // default: the system log, "vuzorud.video"
    std::chrono::milliseconds decodeLimit{2000};    // a decode this long is given up
  };

  struct Stats {
    double fps = 0;
    std::optional<double> decodeMs;
    std::optional<double> frameAgeMs;
    double kbps = 0;
    std::int64_t gaps = 0;
    std::string decoder;
  };

  static constexpr const char* queueLabel = "kuvclient.decode";
  static constexpr std::chrono::milliseconds keyframeRequestInterval{500};
  // Frames that may wait for the decoder; one more skips to the next keyframe.
  static constexpr int maxWaitingFrames = 3;
  // Frames in a row older than the stream: past this the host's clock is taken to have
  // stepped back, and a keyframe starts over.
  static constexpr int maxStaleFrames = 8;
  // Given-up decodes still running in the process, each on a thread of its own: at this many no
  // decoder is made until one returns, so stalls cost at most this many threads.
  static constexpr int maxStrandedDecoders = 3;
  // While stalled so, how often the pipeline looks whether one has returned.
  static constexpr std::chrono::milliseconds stalledRetryInterval{250};

  explicit VideoPipeline(Options options);
  ~VideoPipeline();
  VideoPipeline(const VideoPipeline&) = delete;
  VideoPipeline& operator=(const VideoPipeline&) = delete;

  // Set before the first frame; called on the decode thread.
  std::function<void()> onKeyframeNeeded;
  std::function<void(int width, int height, std::uint32_t frameNumber, double ageMs)> onDisplayed;
  std::function<void()> onKeyframeDisplayed;
  std::function<void(const std::shared_ptr<const DecodedPicture>&)> onImage;
  // True when the picture stops because no decoder may be made (see above), false once one is.
  std::function<void(bool stalled)> onStalled;

  void submit(Bytes frame);
  // Host clock minus client clock, microseconds (ClockSync::offset).
  void setClockOffset(std::int64_t micros);
  void reset();
  Stats takeStats();
  // Blocks until the work queued so far is done (true) or `limit` passed (false).
  bool waitUntilIdle(std::chrono::milliseconds limit);

 private:
  // A run of frames left out because the decoder fell behind.
  struct Skipped {
    std::uint32_t first = 0, last = 0;
    std::int64_t gaps = 0;       // gaps between the frames of the run
    bool needsKeyframe = false;  // the run ended on a frame that needed it
  };
  struct Reset {};
  using Work = std::variant<VideoFrame, Skipped, Reset>;

  void post(Work work);
  void run();
  void handle(const VideoFrame& frame);
  void handle(const Skipped& skipped);
  void doReset();
  bool isGap(std::uint32_t number) const;
  bool isStale(const VideoFrame& frame);
  std::optional<DecodeResult> decode(ByteView accessUnit);
  bool quitting();
  void applyParameterSets(const std::vector<Bytes>& parameterSets);
  void createDecoder();
  // A fresh decoder once a stranded decode has returned.
  void resumeIfDecoderFree();
  void requestKeyframe();
  void handOver(const std::shared_ptr<const DecodedPicture>& picture, const CompressedSample* sample,
                const VideoFrame& frame, int width, int height);
  void log(LogLevel level, const std::string& message);

  Options options_;

  // Decode thread only.
  std::shared_ptr<const VideoFormatDescription> format_;
  std::unique_ptr<BoundedDecoder> decoder_;
  bool stalled_ = false;  // no decoder while too many given-up decodes still run
  // The stream the decoder follows: its size, and the capture time of the keyframe that
  // brought its parameter sets after another stream's.
  std::optional<std::pair<int, int>> streamSize_;
  std::optional<std::int64_t> streamSince_;
  int staleRun_ = 0;
  bool waitingForKeyframe_ = true;
  std::optional<std::uint32_t> lastFrameNumber_;
  std::optional<std::chrono::steady_clock::time_point> lastKeyframeRequest_;
  std::int64_t flushCount_ = 0;
  bool layerFailureLogged_ = false;
  // Written on the decode thread, read by takeStats.
  std::atomic<bool> hdr_{false};
  std::atomic<bool> fullChroma_{false};
  std::atomic<bool> useLayerDecoding_{false};

  std::mutex lock_;  // statistics and clock offset; never held across decoding or callbacks
  std::int64_t clockOffset_ = 0;
  std::int64_t displayedCount_ = 0;
  double decodeMsTotal_ = 0;
  std::int64_t decodedCount_ = 0;
  double ageMsTotal_ = 0;
  std::int64_t receivedBytes_ = 0;
  std::int64_t gapCount_ = 0;
  std::chrono::steady_clock::time_point lastStatsTime_;

  std::mutex queueLock_;
  std::condition_variable queueChanged_;
  std::deque<Work> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;

  // The decoder in a decode, for the destructor to interrupt.
  std::mutex decodingLock_;
  BoundedDecoder* decoding_ = nullptr;
  bool quitting_ = false;
};

}  // namespace zuzoze
