#pragma once
// The video half of a streaming session: the running capture source and encoder, the stream
// description with its generation, the frame numbering, the send loop with its drop feedback,
// the bitrate controller, and the counters that the statistics pass closes once a second.
//
// Threads. `sendLoop` runs on a thread of the session's until `finish`; `captured` runs on the
// capture source's delivery thread and the encoder's output on the encoder's; everything else
// on the session's stream sequence or statistics loop. `lock_` guards the state below it and is
// never held while calling a source, an encoder or the link, nor while one is destroyed.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/host/capture/CaptureSource.h"
#include "app/host/video/VideoEncoder.h"
#include "kit/link/LinkSession.h"
#include "kit/media/BitrateController.h"
#include "kit/protocol/StatsReport.h"
#include "kit/protocol/StreamDescription.h"
#include "kit/protocol/StreamRegion.h"

namespace vzhost {

class VideoStream {
 public:
  struct Options {
    int fps = 60;                      // the host's frame-rate option: the controller's first size
    std::int64_t maxBitrate = 0;       // the controller's ceiling
    bool maxBitrateChosen = false;     // the ceiling also bounds a requested bitrate
    std::optional<std::int64_t> simulateDropEvery;  // refuse from every k-th send up to the next keyframe
  };

  // What an encoder is made for.
  struct Plan {
    int width = 0, height = 0, fps = 0;
    double bitsPerPixel = 0.08;
    std::int64_t minimumBitrate = 1'000'000;
    std::optional<std::int64_t> requestedBitrate;  // absent: the automatic target
    std::optional<zuzoze::StreamRegion> region;
  };

  // One second closed by the statistics pass.
  struct Second {
    zuzoze::StatsReport report;
    std::int64_t dropped = 0;
    std::optional<double> meanEncodeMs;
    std::string streamText;  // "<w>x<h> <source>" or "no stream"
    bool hasStream = false;
  };

  VideoStream(std::shared_ptr<zuzoze::LinkSession> link, Options options, std::function<double()> uptime);
  VideoStream(const VideoStream&) = delete;
  VideoStream& operator=(const VideoStream&) = delete;

  // Sends encoded frames to the link until `finish`.
  void sendLoop();
  // Stops the source and the encoder and ends the send loop; frames captured later are dropped.
  void finish();

  // The picture handler of every source: encodes its pictures (of any size: the encoder
  // scales). A picture marked unchanged is encoded only when a keyframe is owed.
  void captured(const CapturedFrame& frame);

  // Makes the encoder for `plan` (the old one is invalidated), raises the generation, owes a
  // keyframe and describes the stream. Nothing (and nothing changed) when no encoder can be made.
  bool makeEncoder(const Plan& plan, const std::shared_ptr<CaptureSource>& source);

  std::shared_ptr<CaptureSource> source() const;
  // A source it replaces is stopped (never while the lock is held).
  void setSource(std::shared_ptr<CaptureSource> source);
  std::shared_ptr<CaptureSource> takeSource();
  // Stops capture and encoding; the description stays.
  void pause();

  std::optional<zuzoze::StreamDescription> stream() const;
  void requestKeyframe();
  // Frames captured before `wallMicros` are not encoded; the next one is a keyframe.
  void discardBefore(std::int64_t wallMicros);
  // The source took a new region at the same size: a new generation with that region.
  void regionTaken(const std::optional<zuzoze::StreamRegion>& region);
  // The client's bitrate (absent: automatic) at `now`; the encoder gets the rate in force.
  std::int64_t setRequestedBitrate(std::optional<std::int64_t> bitrate, double now);

  // Closes the second that ended at `now`, `dt` seconds long: the counters become rates, the
  // controller may climb, and a raised rate goes to the encoder.
  Second closeSecond(double now, double dt);
  double lastFPS() const;
  double lastKbps() const;
  std::int64_t totalDroppedSends() const;

 private:
  void dropped(std::uint32_t frameNumber);

  const std::shared_ptr<zuzoze::LinkSession> link_;
  const Options options_;
  const std::function<double()> uptime_;
  const std::shared_ptr<zuzoze::AsyncStream<EncodedFrame>> frames_;

  mutable std::mutex lock_;
  bool ended_ = false;
  std::shared_ptr<CaptureSource> source_;
  std::shared_ptr<VideoEncoder> encoder_;
  std::optional<zuzoze::StreamDescription> stream_;
  zuzoze::BitrateController bitrate_;
  bool forceKeyframe_ = true;
  std::int64_t discardBefore_ = 0;
  std::uint32_t frameNumber_ = 0;
  std::int64_t generation_ = 0;
  // Simulated refusals.
  std::int64_t sendCount_ = 0;
  bool simulatedDropping_ = false;
  // The second in progress, and the last one closed.
  std::int64_t sentFrames_ = 0;
  std::int64_t sentBytes_ = 0;
  std::int64_t droppedSends_ = 0;
  double encodeMsTotal_ = 0;
  std::int64_t totalDroppedSends_ = 0;
  double lastFPS_ = 0;
  double lastKbps_ = 0;
};

}  // namespace vzhost
