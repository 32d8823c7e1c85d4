#include "kit/protocol/StreamDescription.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

std::optional<double> StreamDescription::displayAspect() const {
  if (region && desktopWidth > 0 && desktopHeight > 0) return desktopWidth / desktopHeight;
  if (width >= 1 && height >= 1) return static_cast<double>(width) / static_cast<double>(height);
  return std::nullopt;
}

void to_json(Json& j, const StreamDescription& d) {
  j = Json::object();
  json::put(j, "codec", d.codec);
  json::put(j, "width", d.width);
  json::put(j, "height", d.height);
  json::put(j, "fps", d.fps);
  json::put(j, "bitrate", d.bitrate);
  json::put(j, "source", d.source);
  json::put(j, "desktopWidth", d.desktopWidth);
  json::put(j, "desktopHeight", d.desktopHeight);
  json::put(j, "generation", d.generation);
  json::put(j, "region", d.region);
  json::put(j, "hdr", d.hdr);
  json::put(j, "chroma444", d.chroma444);
}

void from_json(const Json& j, StreamDescription& d) {
  json::expectObject(j);
  d.codec = json::get<std::string>(j, "codec");
  d.width = json::get<std::int64_t>(j, "width");
  d.height = json::get<std::int64_t>(j, "height");
  d.fps = json::get<std::int64_t>(j, "fps");
  d.bitrate = json::get<std::int64_t>(j, "bitrate");
  d.source = json::get<std::string>(j, "source");
  d.desktopWidth = json::get<double>(j, "desktopWidth");
  d.desktopHeight = json::get<double>(j, "desktopHeight");
  d.generation = json::get<std::int64_t>(j, "generation");
  d.region = json::getOptional<StreamRegion>(j, "region");
  d.hdr = json::getOptional<bool>(j, "hdr");
  d.chroma444 = json::getOptional<bool>(j, "chroma444");
}

}  // namespace zuzoze
