#include "kit/protocol/KeyEvent.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

std::string KeyModifiers::symbols() const {
  std::string s;
  if (contains(control)) s += "\u2303";
  if (contains(option)) s += "\u2325";
  if (contains(shift)) s += "\u21E7";
  if (contains(command)) s += "\u2318";
  if (contains(function)) s += "fn";
  return s;
}

void to_json(Json& j, const KeyModifiers& m) { j = m.rawValue; }
void from_json(const Json& j, KeyModifiers& m) { m = KeyModifiers(json::value<std::uint32_t>(j)); }

void to_json(Json& j, const KeyEvent& e) {
  j = Json::object();
  json::put(j, "usage", e.usage);
  json::put(j, "down", e.down);
  json::put(j, "modifiers", e.modifiers);
}

void from_json(const Json& j, KeyEvent& e) {
  json::expectObject(j);
  e.usage = json::get<std::int64_t>(j, "usage");
  e.down = json::get<bool>(j, "down");
  e.modifiers = json::get<KeyModifiers>(j, "modifiers");
}

}  // namespace zuzoze
