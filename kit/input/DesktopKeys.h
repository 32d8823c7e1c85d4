#pragma once
// Mac virtual key codes to USB HID keyboard usages (what peers and recorded
// sessions speak; X11 keycodes are in X11Keys), and the client's local shortcuts.
#include <cstdint>
#include <optional>
#include <string>

#include "kit/input/HIDUsage.h"
#include "kit/input/PlimCommand.h"

namespace zuzoze::DesktopKeys {

// Nothing for codes without a usage (Fn, unassigned codes, every code >= 128).
std::optional<int> usage(std::uint16_t macKeyCode);

constexpr bool isModifier(int usage) { return HIDUsage::isModifier(usage); }

// Control+Alt (exactly: no Shift, no GUI, and not the right Alt) plus one of
// ten keys is a command for the client and never reaches the host.
std::optional<PlimCommand> localCommand(std::uint8_t kinds, bool rightAlt, int key);

// The chord of a command as menus and buttons write it ("Ctrl+Alt+M", the arrows
// "Ctrl+Alt+Right"), in the toolkit's portable key-sequence form.
std::string chordText(PlimCommand command);
// A title with the command's chord after it: "Disconnect (Ctrl+Alt+Q)".
std::string withChord(const std::string& title, PlimCommand command);

}  // namespace zuzoze::DesktopKeys
