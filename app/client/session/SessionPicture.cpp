#include "app/client/session/SessionPicture.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "app/client/common/PlimLog.h"
#include "app/client/store/PlimSettings.h"
#include "kit/protocol/Feature.h"
#include "platform/PictureImage.h"

namespace vzclient {

using namespace zuzoze;

namespace {

std::string streamText(const StreamDescription& s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height) + " @" + std::to_string(s.fps) +
         (s.hdr.value_or(false) ? " HDR" : "") + (s.chroma444.value_or(false) ? " 4:4:4" : "");
}

}  // namespace

SessionPicture::SessionPicture(SessionCore& core, SessionDisplays& displays,
                               std::shared_ptr<VideoDecoderFactory> decoders, std::shared_ptr<PictureSink> sink)
    : core_(core), displays_(displays) {
  if (!sink) {
    displayLayer_ = std::make_shared<DisplayLayer>(decoders);
    sink = displayLayer_;
  }
  VideoPipeline::Options po;
  po.decoders = std::move(decoders);
  po.sink = std::move(sink);
  po.monotonic = [] { return std::chrono::steady_clock::now(); };
  po.wallClock = [] { return WallClock::nowMicros(); };
  po.log = [](VideoPipeline::LogLevel, const std::string& line) { PlimLog::line(line); };
  pipeline_ = std::make_shared<VideoPipeline>(std::move(po));
}

void SessionPicture::start() {
  // These run on the decode thread, which may outlive the session: `this` is used only in the
  // posted work, which runs while the session lives.
  auto post = core_.poster();
  pipeline_->onKeyframeNeeded = [this, post] { post([this] { core_.send(ControlMessage::requestKeyframe()); }); };
  pipeline_->onKeyframeDisplayed = [this, post] {
    post([this] {
      lastKeyframeShown_ = core_.clock().now();
      applyPendingRegion(true);
    });
  };
  pipeline_->onDisplayed = [this, post](int width, int height, std::uint32_t, double) {
    post([this, width, height] {
      std::pair<double, double> size{width, height};
      if (videoSize_ == size) return;
      videoSize_ = size;
      core_.publish();
    });
  };
  pipeline_->onStalled = [this, post](bool stalled) {
    post([this, stalled] {
      if (stalled)
        core_.setNotice(std::string(stalledNotice));
      else if (core_.notice() == stalledNotice)
        core_.setNotice(std::nullopt);
      core_.publish();
    });
  };
  if (auto path = core_.options().snapshotFrame) {
    auto count = std::make_shared<std::atomic<int>>(0);
    // Runs on the decode thread; only the 30th picture is written.
    pipeline_->onImage = [path = *path, count](const std::shared_ptr<const DecodedPicture>& picture) {
      if (++*count != 30) return;
      auto rgba = platform::pictureToRGBA(*picture);
      bool ok = false;
      if (!rgba.empty()) {
        QImage image(rgba.data(), picture->width, picture->height, picture->width * 4, QImage::Format_RGBA8888);
        ok = image.save(QString::fromStdString(path), "PNG");
      }
      PlimLog::line("snapshot: picture 30 (" + std::to_string(picture->width) + "x" + std::to_string(picture->height) +
                    " " + pictureFormatName(picture->format) + ", transfer -) " +
                    (ok ? "written to " + path : std::string("could not be written")));
    };
  }
}

void SessionPicture::welcomed(const StreamDescription& stream) {
  stream_ = stream;
  shownRegion_ = stream.region;
}

void SessionPicture::takeStream(const StreamDescription& s) {
  const bool hadRegion = stream_ && stream_->region;
  const StreamRegion old = hadRegion ? *stream_->region : StreamRegion::whole;
  stream_ = s;
  lastCursorSequence_.reset();
  std::string line = "session: stream " + streamText(s) + ", " + std::to_string(s.bitrate / 1000) + " kbps";
  if (s.region) {
    char region[96];
    std::snprintf(region, sizeof region, ", region %.3f,%.3f %.3f×%.3f", s.region->x, s.region->y, s.region->width,
                  s.region->height);
    line += region;
  }
  PlimLog::line(line);
  core_.publish();
  if (hadRegion == s.region.has_value() && (!hadRegion || old == *s.region)) return;
  auto& clock = core_.clock();
  if (lastKeyframeShown_ && clock.secondsSince(*lastKeyframeShown_) < 0.25) {
    shownRegion_ = s.region;
    core_.publish();
    return;
  }
  regionPending_ = RegionPending{s.region, clock.now()};
  regionPendingTask_ = clock.after(0.35, [this] { applyPendingRegion(false); });
}

void SessionPicture::applyPendingRegion(bool force) {
  if (!regionPending_) return;
  if (!force && core_.clock().secondsSince(regionPending_->since) < 0.3) return;
  shownRegion_ = regionPending_->region;
  regionPending_.reset();
  core_.publish();
}

void SessionPicture::leaveDisplay() {
  regionRequested_.reset();
  setZoom(ViewZoom(1, 0, 0));
}

void SessionPicture::setZoom(const ViewZoom& z) {
  if (z == zoom_) return;
  bool wasOn = zoom_.magnified();
  zoom_ = z;
  core_.publish();
  if (wasOn != z.magnified()) {
    displays_.setPreviews(z.magnified() ? std::optional<std::int64_t>(320) : std::nullopt, "navigator");
    if (z.magnified()) {
      char text[48];
      std::snprintf(text, sizeof text, "magnifier: %.1f×", z.scale);
      PlimLog::line(text);
    } else {
      PlimLog::line("magnifier: off");
    }
  }
  regionTask_ = core_.clock().after(0.18, [this] { requestDetail(); });
}

void SessionPicture::follow(double x, double y) {
  if (!zoom_.magnified()) return;
  double span = 1 - 1 / zoom_.scale;
  setZoom(ViewZoom(zoom_.scale, std::clamp(x, 0.0, 1.0) * span, std::clamp(y, 0.0, 1.0) * span));
}

void SessionPicture::requestDetail() {
  if (!core_.hostHas(Feature::region) || !stream_) return;
  if (zoom_.served(stream_->region)) return;
  auto region = zoom_.regionToRequest().value_or(StreamRegion::whole);
  if (regionRequested_ == region) return;
  regionRequested_ = region;
  core_.send(ControlMessage::region(region));
  char text[96];
  std::snprintf(text, sizeof text, "magnifier: asked for %.3f,%.3f %.3f×%.3f of the display", region.x, region.y,
                region.width, region.height);
  PlimLog::line(text);
}

bool SessionPicture::pinchMagnifies() const { return PlimSettings::switchOn("pinchMagnifies"); }

void SessionPicture::setPinchMagnifies(bool on) {
  UserDefaults::standard().set("pinchMagnifies", on);
  core_.publish();
  if (!on) setZoom(ViewZoom(1, 0, 0));
}

void SessionPicture::takeCursorShape(const CursorShape& shape, QImage image) {
  cursors_[shape.id] = CursorImage{std::move(image), shape};
  core_.publish();
}

void SessionPicture::takeCursor(std::uint16_t sequence, const datagram::CursorPosition& cursor) {
  if (lastCursorSequence_ && !Datagram::isNewer(sequence, *lastCursorSequence_)) return;
  lastCursorSequence_ = sequence;
  hostCursor_ = HostCursor{cursor.point, cursor.visible, cursor.shapeID, cursor.inPicture};
  if (captureFollows_) {
    Point p{cursor.point.x / 65535.0, cursor.point.y / 65535.0};
    if (zoom_.magnified()) setZoom(zoom_.carried(lastHostCursor_.value_or(p), p, 0.04));
    lastHostCursor_ = p;
  }
  core_.publish();
}

}  // namespace vzclient
