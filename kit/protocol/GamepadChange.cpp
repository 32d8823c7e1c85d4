#include "kit/protocol/GamepadChange.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

void to_json(Json& j, const GamepadChange& g) {
  j = Json::object();
  json::put(j, "id", g.id);
  json::put(j, "connected", g.connected);
  json::put(j, "name", g.name);
}

void from_json(const Json& j, GamepadChange& g) {
  json::expectObject(j);
  g.id = json::get<std::uint8_t>(j, "id");
  g.connected = json::get<bool>(j, "connected");
  g.name = json::getOptional<std::string>(j, "name");
}

}  // namespace zuzoze
