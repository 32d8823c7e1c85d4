#include "kit/link/WakeInfo.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

void to_json(Json& j, const WakeInfo& w) {
  j = Json::object();
  json::put(j, "mac", w.mac);
  json::put(j, "ipv4", w.ipv4);
  json::put(j, "token", w.token);
}

void from_json(const Json& j, WakeInfo& w) {
  json::expectObject(j);
  w.mac = json::get<std::string>(j, "mac");
  w.ipv4 = json::getOptional<std::string>(j, "ipv4");
  w.token = json::getOptional<std::string>(j, "token");
}

}  // namespace zuzoze
