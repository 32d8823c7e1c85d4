#pragma once
// Keys travel as USB HID usages of the keyboard page, with the wire modifier set.
#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kit/protocol/OptionSet.h"

namespace zuzoze {

// Wire modifier flags; any 32-bit raw value is kept, bits without a name included.
struct KeyModifiers : OptionSet<KeyModifiers, std::uint32_t> {
  using OptionSet::OptionSet;
  static const KeyModifiers shift, control, option, command, capsLock, function;

  // "⌃⌥⇧⌘fn" order, for log lines and menus; Caps Lock shows nothing.
  std::string symbols() const;
};
inline constexpr KeyModifiers KeyModifiers::shift = KeyModifiers(1u);
inline constexpr KeyModifiers KeyModifiers::control = KeyModifiers(2u);
inline constexpr KeyModifiers KeyModifiers::option = KeyModifiers(4u);
inline constexpr KeyModifiers KeyModifiers::command = KeyModifiers(8u);
inline constexpr KeyModifiers KeyModifiers::capsLock = KeyModifiers(16u);
inline constexpr KeyModifiers KeyModifiers::function = KeyModifiers(32u);

void to_json(nlohmann::json& j, const KeyModifiers& m);
void from_json(const nlohmann::json& j, KeyModifiers& m);

// Body of the "key" message.
struct KeyEvent {
  std::int64_t usage = 0;  // HID usage on the keyboard page
  bool down = false;
  KeyModifiers modifiers;

  bool operator==(const KeyEvent&) const = default;

  // Control, Alt, Delete pressed and released, for a Windows host.
  static const std::array<KeyEvent, 6> ctrlAltDel;
};
inline constexpr std::array<KeyEvent, 6> KeyEvent::ctrlAltDel{{
    {0xE0, true, KeyModifiers(2u)},
    {0xE2, true, KeyModifiers(6u)},
    {0x4C, true, KeyModifiers(6u)},
    {0x4C, false, KeyModifiers(6u)},
    {0xE2, false, KeyModifiers(2u)},
    {0xE0, false, KeyModifiers(0u)},
}};

void to_json(nlohmann::json& j, const KeyEvent& e);
void from_json(const nlohmann::json& j, KeyEvent& e);

}  // namespace zuzoze
