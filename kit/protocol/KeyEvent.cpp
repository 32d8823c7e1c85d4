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

ZUZOZE_JSON_FIELDS(KeyEvent, json::field("usage", &KeyEvent::usage), json::field("down", &KeyEvent::down),
                   json::field("modifiers", &KeyEvent::modifiers))

}  // namespace zuzoze
