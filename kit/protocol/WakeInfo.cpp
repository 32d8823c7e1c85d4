#include "kit/protocol/WakeInfo.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

ZUZOZE_JSON_FIELDS(WakeInfo, json::field("mac", &WakeInfo::mac), json::field("ipv4", &WakeInfo::ipv4),
                   json::field("token", &WakeInfo::token))

}  // namespace zuzoze
