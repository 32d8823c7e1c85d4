#pragma once
// The session's picture: the video pipeline that decodes the host's frames onto the display
// layer (or the sink given), the size of the last picture shown, the host's stream, the part of
// the host's display the picture shows (a new region waits for its keyframe, at most 0.35 s),
// the local magnifier with the detail region it asks of the host, and the host's cursor (its
// shapes and positions; the magnifier follows it while the view captures the mouse).
//
// Threads: main thread; the link's reader thread submits frames straight to the pipeline, which
// decodes on its own thread and reports back through the core's `post`.
// Ownership: the session's. It calls the core and the displays' preview wishes.
#include <QImage>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "app/client/common/PlimClock.h"
#include "app/client/session/SessionCore.h"
#include "app/client/session/SessionDisplays.h"
#include "kit/input/Datagram.h"
#include "kit/input/ViewZoom.h"
#include "kit/media/DisplayLayer.h"
#include "kit/media/VideoPipeline.h"
#include "kit/protocol/ControlMessage.h"

namespace vzclient {

class SessionPicture {
 public:
  struct CursorImage {
    QImage image;
    zuzoze::CursorShape shape;
  };
  struct HostCursor {
    zuzoze::NormalizedPoint point;
    bool visible = false;
    std::uint32_t shapeID = 0;
    bool inPicture = false;
    bool operator==(const HostCursor&) const = default;
  };

  // The notice while the pipeline has no decoder because earlier decodes hang; it goes when one
  // is made again.
  static constexpr const char* stalledNotice =
      "The picture has stopped: this computer's video decoder does not answer. It goes on once the decoder does.";

  // `sink` absent: a display layer of its own over `decoders`.
  SessionPicture(SessionCore& core, SessionDisplays& displays, std::shared_ptr<zuzoze::VideoDecoderFactory> decoders,
                 std::shared_ptr<zuzoze::PictureSink> sink);

  // The pipeline's reports from now on: keyframes it needs, keyframes and sizes it shows, and
  // its stalls as the session's notice.
  void start();
  // Shows nothing more.
  void stop() { pipeline_->reset(); }

  const std::shared_ptr<zuzoze::VideoPipeline>& pipeline() const { return pipeline_; }
  // The layer the session view draws; absent when a sink was given in the services.
  const std::shared_ptr<zuzoze::DisplayLayer>& displayLayer() const { return displayLayer_; }
  std::pair<double, double> videoSize() const { return videoSize_; }

  // --- the host's stream ---
  const std::optional<zuzoze::StreamDescription>& stream() const { return stream_; }
  const std::optional<zuzoze::StreamRegion>& shownRegion() const { return shownRegion_; }
  // The welcome's stream, shown as it is.
  void welcomed(const zuzoze::StreamDescription& stream);
  void takeStream(const zuzoze::StreamDescription& stream);
  // Shows the region the host reported once its keyframe showed, or 0.3 s after (`force`: now).
  void applyPendingRegion(bool force);
  // The host switched displays: the whole of the new one, unmagnified.
  void leaveDisplay();

  // --- the magnifier ---
  const zuzoze::ViewZoom& zoom() const { return zoom_; }
  // Asks the host for the region of the zoom 0.18 s after the last change.
  void setZoom(const zuzoze::ViewZoom& zoom);
  // Keeps the pointer (view fractions, not clamped) in view while magnified.
  void follow(double x, double y);
  void requestDetail();
  bool pinchMagnifies() const;
  // Off also goes back to the whole display.
  void setPinchMagnifies(bool on);
  void setCaptureFollows(bool on) { captureFollows_ = on; }

  // --- the host's cursor ---
  const std::map<std::uint32_t, CursorImage>& cursors() const { return cursors_; }
  const std::optional<HostCursor>& hostCursor() const { return hostCursor_; }
  void takeCursorShape(const zuzoze::CursorShape& shape, QImage image);
  // Only positions newer than the last one taken.
  void takeCursor(std::uint16_t sequence, const zuzoze::datagram::CursorPosition& cursor);

 private:
  SessionCore& core_;
  SessionDisplays& displays_;
  std::shared_ptr<zuzoze::DisplayLayer> displayLayer_;
  std::shared_ptr<zuzoze::VideoPipeline> pipeline_;
  std::pair<double, double> videoSize_{0, 0};
  std::optional<PlimClock::TimePoint> lastKeyframeShown_;

  std::optional<zuzoze::StreamDescription> stream_;
  std::optional<zuzoze::StreamRegion> shownRegion_;
  struct RegionPending {
    std::optional<zuzoze::StreamRegion> region;
    PlimClock::TimePoint since;
  };
  std::optional<RegionPending> regionPending_;
  std::unique_ptr<PlimTimer> regionPendingTask_;

  zuzoze::ViewZoom zoom_;
  std::optional<zuzoze::StreamRegion> regionRequested_;  // the region last asked of the host
  std::unique_ptr<PlimTimer> regionTask_;

  std::map<std::uint32_t, CursorImage> cursors_;
  std::optional<HostCursor> hostCursor_;
  std::optional<std::uint16_t> lastCursorSequence_;
  std::optional<zuzoze::Point> lastHostCursor_;  // at the magnifier's last carry
  bool captureFollows_ = false;
};

}  // namespace vzclient
