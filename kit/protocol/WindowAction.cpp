#include "kit/protocol/WindowAction.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

namespace {
using Kind = WindowAction::Kind;
constexpr std::pair<Kind, std::string_view> kKinds[] = {{Kind::minimize, "minimize"}, {Kind::close, "close"}};
}  // namespace

std::string_view WindowAction::rawValue(Kind k) { return json::enumText(kKinds, k); }
std::optional<Kind> WindowAction::kindFromRaw(std::string_view text) { return json::enumFromText(kKinds, text); }
void to_json(Json& j, const Kind& k) { j = WindowAction::rawValue(k); }
void from_json(const Json& j, Kind& k) { k = json::readEnumText(kKinds, j); }

ZUZOZE_JSON_FIELDS(WindowAction, json::field("id", &WindowAction::id), json::field("action", &WindowAction::action))

}  // namespace zuzoze
