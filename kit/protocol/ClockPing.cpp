#include "kit/protocol/ClockPing.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

ZUZOZE_JSON_FIELDS(ClockPing, json::field("id", &ClockPing::id), json::field("clientTime", &ClockPing::clientTime))

ZUZOZE_JSON_FIELDS(ClockPong, json::field("id", &ClockPong::id), json::field("clientTime", &ClockPong::clientTime),
                   json::field("hostTime", &ClockPong::hostTime))

}  // namespace zuzoze
