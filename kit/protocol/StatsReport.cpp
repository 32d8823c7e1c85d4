#include "kit/protocol/StatsReport.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

void to_json(Json& j, const StatsReport& s) {
  j = Json::object();
  json::put(j, "fps", s.fps);
  json::put(j, "kbps", s.kbps);
  json::put(j, "framesDropped", s.framesDropped);
  json::put(j, "codecMs", s.codecMs);
  json::put(j, "frameAgeMs", s.frameAgeMs);
  json::put(j, "rttMs", s.rttMs);
}

void from_json(const Json& j, StatsReport& s) {
  json::expectObject(j);
  s.fps = json::getOptional<double>(j, "fps");
  s.kbps = json::getOptional<double>(j, "kbps");
  s.framesDropped = json::getOptional<std::int64_t>(j, "framesDropped");
  s.codecMs = json::getOptional<double>(j, "codecMs");
  s.frameAgeMs = json::getOptional<double>(j, "frameAgeMs");
  s.rttMs = json::getOptional<double>(j, "rttMs");
}

}  // namespace zuzoze
