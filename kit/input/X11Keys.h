#pragma once
// USB HID keyboard usages and X11 keycodes of the evdev keymap (Linux input code + 8):
// one table, read both ways, for the client's keyboard and the host's XTest posting.
#include <cstdint>
#include <optional>

namespace zuzoze::X11Keys {

// The X11 keycode at the keyboard position of `usage`, or nothing.
std::optional<int> keycode(int usage);
// The usage of an X11 keycode, or nothing (media and launcher keys, codes below 9).
// Where two usages share a position (US \ and non-US #) the US key answers.
std::optional<int> usage(std::uint32_t keycode);

}  // namespace zuzoze::X11Keys
