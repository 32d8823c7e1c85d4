#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zuzoze {

// Clipboard text, sent whole. The size limit is applied when offering and
// taking text (ClipboardSync), not when reading JSON.
struct ClipboardContent {
  std::string text;  // UTF-8, without NUL bytes

  static constexpr std::size_t maxTextBytes = 262144;

  // Absent when the text is over the limit.
  static std::optional<ClipboardContent> make(std::string text);
  bool acceptable() const { return text.size() <= maxTextBytes; }

  // The text as clipboards take it: ill-formed UTF-8 becomes U+FFFD and NUL bytes go, as a
  // desktop's clipboard and the programs pasting from it end the text at the first one.
  static std::string cleaned(std::string_view text);
  // Text offered as X11's STRING, which is Latin-1, in UTF-8.
  static std::string fromLatin1(std::string_view text);

  bool operator==(const ClipboardContent&) const = default;
};

void to_json(nlohmann::json& j, const ClipboardContent& c);
void from_json(const nlohmann::json& j, ClipboardContent& c);

}  // namespace zuzoze
