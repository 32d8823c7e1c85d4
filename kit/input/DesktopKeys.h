#pragma once
// Local key codes to USB HID keyboard usages: keys cross the network as usages
// everywhere. Two sources: the Mac virtual key codes that peers and recorded
// sessions speak, and the X11 keycodes (evdev code + 8) of a Linux client, so
// that both produce the same key events. Also the client's local shortcuts.
#include <cstdint>
#include <optional>

#include "kit/input/HIDUsage.h"
#include "kit/input/PlimCommand.h"

namespace zuzoze::DesktopKeys {

// Nothing for codes without a usage (Fn, unassigned codes, every code >= 128).
std::optional<int> usage(std::uint16_t macKeyCode);
// An X11 keycode of the evdev keymap (Linux input code + 8); nothing for codes
// without a keyboard usage (media and launcher keys, codes below 9).
std::optional<int> usageForX11KeyCode(std::uint32_t x11KeyCode);

constexpr bool isModifier(int usage) { return HIDUsage::isModifier(usage); }

// Control+Alt (exactly: no Shift, no GUI, and not the right Alt) plus one of
// ten keys is a command for the client and never reaches the host.
std::optional<PlimCommand> localCommand(std::uint8_t kinds, bool rightAlt, int key);

}  // namespace zuzoze::DesktopKeys
