#pragma once
// What the client asked of its stream, and the rules for what each request changes. A plain
// value: the session keeps it under its lock and hands the video stream the plan it makes.
#include <cstdint>
#include <optional>

#include "app/host/video/VideoStream.h"
#include "kit/protocol/StreamQuality.h"
#include "kit/protocol/StreamRegion.h"
#include "kit/protocol/Viewport.h"

namespace vzhost {

struct StreamSettings {
  int hostFPS = 60;  // the host's own rate, for a client that asks none
  std::optional<zuzoze::Viewport> viewport;
  bool dataSaver = false;
  zuzoze::StreamQuality quality;
  std::optional<zuzoze::StreamRegion> region;
  bool virtualWanted = false;  // a display of the client's own
  std::optional<int> requestedFPS;
  std::optional<int> displayFPS;  // the refresh rate of the display streamed, when known
  bool hdrWanted = false;
  bool fullChromaWanted = false;

  int fps() const { return requestedFPS.value_or(hostFPS); }
  // The data saver holds HDR and 4:4:4 back, whatever was asked.
  bool hdr() const { return hdrWanted && !dataSaver; }
  bool fullChroma() const { return fullChromaWanted && !dataSaver; }
  // The rate a display made for the client is asked for.
  int refresh() const;
  // What the video stream is asked for the viewport (which must be known).
  VideoStream::Plan plan() const;

  // Each request is kept; true when it changes the stream, which then starts again.
  bool setFrameRate(int fps);
  // Only a source that can be HDR starts again for it.
  bool setHdr(bool on, bool capable);
  bool setFullChroma(bool on);

  struct QualityChange {
    bool changed = false;       // the bitrate or the scale
    bool scaleChanged = false;  // the stream's size with it
  };
  QualityChange setQuality(const zuzoze::StreamQuality& asked);
};

}  // namespace vzhost
