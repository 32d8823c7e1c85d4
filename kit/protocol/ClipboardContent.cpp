#include "kit/protocol/ClipboardContent.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

std::optional<ClipboardContent> ClipboardContent::make(std::string text) {
  if (text.size() > maxTextBytes) return std::nullopt;
  return ClipboardContent{std::move(text)};
}

ZUZOZE_JSON_FIELDS(ClipboardContent, json::field("text", &ClipboardContent::text))

}  // namespace zuzoze
