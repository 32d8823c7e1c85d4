#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kit/protocol/KeyEvent.h"

namespace zuzoze {

// Written as its raw text; `back` and `forward` only to a host offering "mouse".
enum class MouseButton { left, right, middle, back, forward };

std::string_view rawValue(MouseButton b);
std::optional<MouseButton> mouseButtonFromRaw(std::string_view text);
void to_json(nlohmann::json& j, const MouseButton& b);
void from_json(const nlohmann::json& j, MouseButton& b);

// Body of the "button" message.
struct MouseButtonEvent {
  MouseButton button = MouseButton::left;
  bool down = false;
  std::int64_t clickCount = 1;
  KeyModifiers modifiers;

  bool operator==(const MouseButtonEvent&) const = default;
};

void to_json(nlohmann::json& j, const MouseButtonEvent& e);
void from_json(const nlohmann::json& j, MouseButtonEvent& e);

}  // namespace zuzoze
