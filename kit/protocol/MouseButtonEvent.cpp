#include "kit/protocol/MouseButtonEvent.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

namespace {
constexpr std::pair<MouseButton, std::string_view> kButtons[] = {
    {MouseButton::left, "left"},   {MouseButton::right, "right"},     {MouseButton::middle, "middle"},
    {MouseButton::back, "back"},   {MouseButton::forward, "forward"},
};
}  // namespace

std::string_view rawValue(MouseButton b) { return json::enumText(kButtons, b); }
std::optional<MouseButton> mouseButtonFromRaw(std::string_view text) { return json::enumFromText(kButtons, text); }
void to_json(Json& j, const MouseButton& b) { j = rawValue(b); }
void from_json(const Json& j, MouseButton& b) { b = json::readEnumText(kButtons, j); }

void to_json(Json& j, const MouseButtonEvent& e) {
  j = Json::object();
  json::put(j, "button", e.button);
  json::put(j, "down", e.down);
  json::put(j, "clickCount", e.clickCount);
  json::put(j, "modifiers", e.modifiers);
}

void from_json(const Json& j, MouseButtonEvent& e) {
  json::expectObject(j);
  e.button = json::get<MouseButton>(j, "button");
  e.down = json::get<bool>(j, "down");
  e.clickCount = json::get<std::int64_t>(j, "clickCount");
  e.modifiers = json::get<KeyModifiers>(j, "modifiers");
}

}  // namespace zuzoze
