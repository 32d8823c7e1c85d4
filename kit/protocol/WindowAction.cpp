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

void to_json(Json& j, const WindowAction& a) {
  j = Json::object();
  json::put(j, "id", a.id);
  json::put(j, "action", a.action);
}

void from_json(const Json& j, WindowAction& a) {
  json::expectObject(j);
  a.id = json::get<std::uint64_t>(j, "id");
  a.action = json::get<Kind>(j, "action");
}

}  // namespace zuzoze
