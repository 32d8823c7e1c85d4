#include "kit/protocol/ClipboardSync.h"

namespace zuzoze {

std::optional<std::string> ClipboardSync::receive(const ClipboardContent& content) {
  if (!content.acceptable()) return std::nullopt;
  received_ = content.text;
  return content.text;
}

std::optional<ClipboardContent> ClipboardSync::localChange(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // The peer's own text came back through the local clipboard: keep holding
  // it so it is suppressed again should it reappear.
  if (received_ && *received_ == text) return std::nullopt;
  received_.reset();
  return ClipboardContent::make(text);
}

}  // namespace zuzoze
