#include "kit/protocol/VirtualDisplayState.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

void to_json(Json& j, const VirtualDisplayState& s) {
  j = Json::object();
  json::put(j, "enabled", s.enabled);
  json::put(j, "reason", s.reason);
}

void from_json(const Json& j, VirtualDisplayState& s) {
  json::expectObject(j);
  s.enabled = json::get<bool>(j, "enabled");
  s.reason = json::getOptional<std::string>(j, "reason");
}

}  // namespace zuzoze
