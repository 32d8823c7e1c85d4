#pragma once
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zuzoze {

// Clipboard text, sent whole. The size limit is applied when offering and
// taking text (ClipboardSync), not when reading JSON.
struct ClipboardContent {
  std::string text;  // UTF-8

  static constexpr std::size_t maxTextBytes = 262144;

  // Absent when the text is over the limit.
  static std::optional<ClipboardContent> make(std::string text);
  bool acceptable() const { return text.size() <= maxTextBytes; }

  bool operator==(const ClipboardContent&) const = default;
};

void to_json(nlohmann::json& j, const ClipboardContent& c);
void from_json(const nlohmann::json& j, ClipboardContent& c);

}  // namespace zuzoze
