#include "kit/protocol/WindowPreview.h"

#include <algorithm>

#include "kit/protocol/Json.h"

namespace zuzoze {

std::int64_t WindowPreviewRequest::edge() const { return maxEdge ? std::clamp<std::int64_t>(*maxEdge, 64, 320) : 320; }

ZUZOZE_JSON_FIELDS(WindowPreviewRequest, json::field("id", &WindowPreviewRequest::id),
                   json::field("maxEdge", &WindowPreviewRequest::maxEdge))

void to_json(Json& j, const WindowPreview& p) {
  j = Json::object();
  json::put(j, "id", p.id);
  if (!p.jpeg) return;
  json::put(j, "width", p.width);
  json::put(j, "height", p.height);
  json::put(j, "jpeg", *p.jpeg);
}

void from_json(const Json& j, WindowPreview& p) {
  json::expectObject(j);
  p.id = json::get<std::uint64_t>(j, "id");
  p.width = json::getOptional<std::int64_t>(j, "width").value_or(0);
  p.height = json::getOptional<std::int64_t>(j, "height").value_or(0);
  p.jpeg = json::getOptional<Bytes>(j, "jpeg");
}

}  // namespace zuzoze
