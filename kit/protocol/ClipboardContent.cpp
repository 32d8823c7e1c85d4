#include "kit/protocol/ClipboardContent.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

std::optional<ClipboardContent> ClipboardContent::make(std::string text) {
  if (text.size() > maxTextBytes) return std::nullopt;
  return ClipboardContent{std::move(text)};
}

void to_json(Json& j, const ClipboardContent& c) {
  j = Json::object();
  json::put(j, "text", c.text);
}

void from_json(const Json& j, ClipboardContent& c) {
  json::expectObject(j);
  c.text = json::get<std::string>(j, "text");
}

}  // namespace zuzoze
