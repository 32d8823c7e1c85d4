#include "app/host/session/StreamSettings.h"

#include <algorithm>

namespace vzhost {

int StreamSettings::refresh() const { return std::min(fps(), VideoStream::unknownMaxFPS); }

VideoStream::Plan StreamSettings::plan() const {
  VideoStream::Plan plan;
  if (viewport) {
    plan.viewportWidth = viewport->width;
    plan.viewportHeight = viewport->height;
  }
  plan.fps = fps();
  plan.displayFPS = displayFPS;
  plan.dataSaver = dataSaver;
  plan.scale = quality.scale;
  plan.requestedBitrate = quality.bitrate;
  plan.region = region;
  return plan;
}

bool StreamSettings::setFrameRate(int asked) {
  const int previous = fps();
  requestedFPS = asked;
  return asked != previous;
}

bool StreamSettings::setHdr(bool on, bool capable) {
  const bool changed = on != hdrWanted && !dataSaver && capable;
  hdrWanted = on;
  return changed;
}

bool StreamSettings::setFullChroma(bool on) {
  const bool changed = on != fullChromaWanted && !dataSaver;
  fullChromaWanted = on;
  return changed;
}

StreamSettings::QualityChange StreamSettings::setQuality(const zuzoze::StreamQuality& asked) {
  QualityChange change;
  change.scaleChanged = quality.scale != asked.scale;
  change.changed = quality.bitrate != asked.bitrate || change.scaleChanged;
  quality = asked;
  return change;
}

}  // namespace vzhost
