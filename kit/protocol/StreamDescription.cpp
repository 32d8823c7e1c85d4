#include "kit/protocol/StreamDescription.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

std::optional<double> StreamDescription::displayAspect() const {
  if (region && desktopWidth > 0 && desktopHeight > 0) return desktopWidth / desktopHeight;
  if (width >= 1 && height >= 1) return static_cast<double>(width) / static_cast<double>(height);
  return std::nullopt;
}

ZUZOZE_JSON_FIELDS(StreamDescription, json::field("codec", &StreamDescription::codec),
                   json::field("width", &StreamDescription::width), json::field("height", &StreamDescription::height),
                   json::field("fps", &StreamDescription::fps), json::field("bitrate", &StreamDescription::bitrate),
                   json::field("source", &StreamDescription::source),
                   json::field("desktopWidth", &StreamDescription::desktopWidth),
                   json::field("desktopHeight", &StreamDescription::desktopHeight),
                   json::field("generation", &StreamDescription::generation),
                   json::field("region", &StreamDescription::region), json::field("hdr", &StreamDescription::hdr),
                   json::field("chroma444", &StreamDescription::chroma444))

}  // namespace zuzoze
