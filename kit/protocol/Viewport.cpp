#include "kit/protocol/Viewport.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

void to_json(Json& j, const Viewport& v) {
  j = Json::object();
  json::put(j, "width", v.width);
  json::put(j, "height", v.height);
  json::put(j, "scale", v.scale);
  json::put(j, "layout", v.layout);
}

void from_json(const Json& j, Viewport& v) {
  json::expectObject(j);
  v.width = json::get<std::int64_t>(j, "width");
  v.height = json::get<std::int64_t>(j, "height");
  v.scale = json::get<double>(j, "scale");
  v.layout = json::get<std::string>(j, "layout");
}

}  // namespace zuzoze
