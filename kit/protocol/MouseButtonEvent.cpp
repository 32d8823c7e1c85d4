#include "kit/protocol/MouseButtonEvent.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

namespace {
constexpr std::pair<MouseButton, std::string_view> kButtons[] = {
    {MouseButton::left, "left"}, {MouseButton::right, "right"},     {MouseButton::middle, "middle"},
    {MouseButton::back, "back"}, {MouseButton::forward, "forward"},
};
}  // namespace

std::string_view rawValue(MouseButton b) { return json::enumText(kButtons, b); }
std::optional<MouseButton> mouseButtonFromRaw(std::string_view text) { return json::enumFromText(kButtons, text); }
void to_json(Json& j, const MouseButton& b) { j = rawValue(b); }
void from_json(const Json& j, MouseButton& b) { b = json::readEnumText(kButtons, j); }

ZUZOZE_JSON_FIELDS(MouseButtonEvent, json::field("button", &MouseButtonEvent::button),
                   json::field("down", &MouseButtonEvent::down),
                   json::field("clickCount", &MouseButtonEvent::clickCount),
                   json::field("modifiers", &MouseButtonEvent::modifiers))

}  // namespace zuzoze
