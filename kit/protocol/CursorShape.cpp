#include "kit/protocol/CursorShape.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

void to_json(Json& j, const CursorShape& c) {
  j = Json::object();
  json::put(j, "id", c.id);
  json::put(j, "width", c.width);
  json::put(j, "height", c.height);
  json::put(j, "hotX", c.hotX);
  json::put(j, "hotY", c.hotY);
  json::put(j, "png", c.png);
}

void from_json(const Json& j, CursorShape& c) {
  json::expectObject(j);
  c.id = json::get<std::uint32_t>(j, "id");
  c.width = json::get<double>(j, "width");
  c.height = json::get<double>(j, "height");
  c.hotX = json::get<double>(j, "hotX");
  c.hotY = json::get<double>(j, "hotY");
  c.png = json::getOptional<Bytes>(j, "png");
}

}  // namespace zuzoze
