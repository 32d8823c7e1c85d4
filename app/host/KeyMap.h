#pragma once
// USB HID keyboard usages to Mac virtual key codes (what a Mac host posts), with short key
// names for the input log. Posting on X11 uses the keyboard position of the usage instead
// (platform::X11Input); an input is posted only when the usage has an entry here.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace vzhost {

struct KeyMap {
  static const std::unordered_map<int, std::uint16_t>& table();
  static std::optional<std::uint16_t> keyCode(int usage);
  static std::string name(int usage);
};

}  // namespace vzhost
