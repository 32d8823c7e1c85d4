#include "kit/protocol/GestureEvent.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

namespace {
using Kind = GestureEvent::Kind;
constexpr std::pair<Kind, std::string_view> kKinds[] = {
    {Kind::zoom, "zoom"},
    {Kind::rotate, "rotate"},
    {Kind::swipeHorizontal, "swipeHorizontal"},
    {Kind::swipeVertical, "swipeVertical"},
};
}  // namespace

void to_json(Json& j, const GesturePhase& p) { j = rawValue(p); }
void from_json(const Json& j, GesturePhase& p) {
  auto phase = gesturePhaseFromRaw(json::value<std::int64_t>(j));
  if (!phase) json::fail("unknown gesture phase " + j.dump());
  p = *phase;
}

std::string_view GestureEvent::rawValue(Kind k) { return json::enumText(kKinds, k); }
std::optional<Kind> GestureEvent::kindFromRaw(std::string_view text) { return json::enumFromText(kKinds, text); }
void to_json(Json& j, const Kind& k) { j = GestureEvent::rawValue(k); }
void from_json(const Json& j, Kind& k) { k = json::readEnumText(kKinds, j); }

ZUZOZE_JSON_FIELDS(GestureEvent, json::field("kind", &GestureEvent::kind), json::field("value", &GestureEvent::value),
                   json::field("phase", &GestureEvent::phase))

}  // namespace zuzoze
