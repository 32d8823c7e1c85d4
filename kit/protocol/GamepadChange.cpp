#include "kit/protocol/GamepadChange.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

ZUZOZE_JSON_FIELDS(GamepadChange, json::field("id", &GamepadChange::id),
                   json::field("connected", &GamepadChange::connected), json::field("name", &GamepadChange::name))

}  // namespace zuzoze
