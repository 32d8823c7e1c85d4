#include "kit/protocol/CursorShape.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

ZUZOZE_JSON_FIELDS(CursorShape, json::field("id", &CursorShape::id), json::field("width", &CursorShape::width),
                   json::field("height", &CursorShape::height), json::field("hotX", &CursorShape::hotX),
                   json::field("hotY", &CursorShape::hotY), json::field("png", &CursorShape::png))

}  // namespace zuzoze
