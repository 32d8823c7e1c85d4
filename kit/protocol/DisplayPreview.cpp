#include "kit/protocol/DisplayPreview.h"

#include <algorithm>

#include "kit/protocol/Json.h"

namespace zuzoze {

std::int64_t DisplayPreviewRequest::effectiveMaxWidth() const {
  return maxWidth ? std::clamp<std::int64_t>(*maxWidth, 32, 640) : 320;
}

std::int64_t DisplayPreviewRequest::effectiveIntervalMs() const {
  return intervalMs ? std::clamp<std::int64_t>(*intervalMs, 500, 10000) : 1000;
}

void to_json(Json& j, const DisplayPreviewRequest& r) {
  j = Json::object();
  json::put(j, "enabled", r.enabled);
  json::put(j, "maxWidth", r.maxWidth);
  json::put(j, "intervalMs", r.intervalMs);
}

void from_json(const Json& j, DisplayPreviewRequest& r) {
  json::expectObject(j);
  r.enabled = json::get<bool>(j, "enabled");
  r.maxWidth = json::getOptional<std::int64_t>(j, "maxWidth");
  r.intervalMs = json::getOptional<std::int64_t>(j, "intervalMs");
}

void to_json(Json& j, const DisplayPreview& p) {
  j = Json::object();
  json::put(j, "id", p.id);
  json::put(j, "width", p.width);
  json::put(j, "height", p.height);
  json::put(j, "jpeg", p.jpeg);
}

void from_json(const Json& j, DisplayPreview& p) {
  json::expectObject(j);
  p.id = json::get<std::uint32_t>(j, "id");
  p.width = json::get<std::int64_t>(j, "width");
  p.height = json::get<std::int64_t>(j, "height");
  p.jpeg = json::get<Bytes>(j, "jpeg");
}

}  // namespace zuzoze
