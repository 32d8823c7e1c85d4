#pragma once
// The keyboard layout the compositor gives every client (wl_keyboard's keymap), as the symbols it
// can type: a symbol it has no key for is dropped by the compositor when the portal asks for it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>

namespace platform::wayland {

// The keysyms of every key and level of the seat's first layout now; nothing when the compositor
// cannot be reached, has no keyboard, or does not tell within `limit`. A fresh connection each
// time: callable from any thread.
std::optional<std::set<std::uint32_t>> layoutKeysyms(std::chrono::milliseconds limit = std::chrono::milliseconds(500));

// The keysym xkb names a code point by where one exists (é is eacute, € EuroSign), else the
// code point's own keysym; 0 for none.
std::uint32_t namedKeysym(char32_t codePoint);

}  // namespace platform::wayland
