#include "kit/protocol/VirtualDisplayState.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

ZUZOZE_JSON_FIELDS(VirtualDisplayState, json::field("enabled", &VirtualDisplayState::enabled),
                   json::field("reason", &VirtualDisplayState::reason))

}  // namespace zuzoze
