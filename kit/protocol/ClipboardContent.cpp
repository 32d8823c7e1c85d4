#include "kit/protocol/ClipboardContent.h"

#include <algorithm>

#include "base/Utf8.h"
#include "kit/protocol/Json.h"

namespace zuzoze {

std::optional<ClipboardContent> ClipboardContent::make(std::string text) {
  text = cleaned(text);
  if (text.size() > maxTextBytes) return std::nullopt;
  return ClipboardContent{std::move(text)};
}

std::string ClipboardContent::cleaned(std::string_view text) {
  std::string out = base::lossyUtf8(text);
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

std::string ClipboardContent::fromLatin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xc0 | (c >> 6));
      out += char(0x80 | (c & 0x3f));
    }
  }
  return out;
}

void to_json(Json& j, const ClipboardContent& c) { json::putFields(j, c, json::field("text", &ClipboardContent::text)); }

// What a peer sends is cleaned as it is read, so no end writes it to its clipboard otherwise.
void from_json(const Json& j, ClipboardContent& c) {
  json::getFields(j, c, json::field("text", &ClipboardContent::text));
  c.text = ClipboardContent::cleaned(c.text);
}

}  // namespace zuzoze
