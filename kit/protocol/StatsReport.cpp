#include "kit/protocol/StatsReport.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

ZUZOZE_JSON_FIELDS(StatsReport, json::field("fps", &StatsReport::fps), json::field("kbps", &StatsReport::kbps),
                   json::field("framesDropped", &StatsReport::framesDropped),
                   json::field("codecMs", &StatsReport::codecMs), json::field("frameAgeMs", &StatsReport::frameAgeMs),
                   json::field("rttMs", &StatsReport::rttMs))

}  // namespace zuzoze
