#include "kit/protocol/Viewport.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

ZUZOZE_JSON_FIELDS(Viewport, json::field("width", &Viewport::width), json::field("height", &Viewport::height),
                   json::field("scale", &Viewport::scale), json::field("layout", &Viewport::layout))

}  // namespace zuzoze
