#include "kit/protocol/ClockPing.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

void to_json(Json& j, const ClockPing& p) {
  j = Json::object();
  json::put(j, "id", p.id);
  json::put(j, "clientTime", p.clientTime);
}

void from_json(const Json& j, ClockPing& p) {
  json::expectObject(j);
  p.id = json::get<std::uint32_t>(j, "id");
  p.clientTime = json::get<std::int64_t>(j, "clientTime");
}

void to_json(Json& j, const ClockPong& p) {
  j = Json::object();
  json::put(j, "id", p.id);
  json::put(j, "clientTime", p.clientTime);
  json::put(j, "hostTime", p.hostTime);
}

void from_json(const Json& j, ClockPong& p) {
  json::expectObject(j);
  p.id = json::get<std::uint32_t>(j, "id");
  p.clientTime = json::get<std::int64_t>(j, "clientTime");
  p.hostTime = json::get<std::int64_t>(j, "hostTime");
}

}  // namespace zuzoze
