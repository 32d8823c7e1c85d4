#pragma once
// The keyboard layout the compositor gives every client (wl_keyboard's keymap), as the symbols it
// can type: a symbol it has no key for is dropped by the compositor when the portal asks for it.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "platform/linux/wayland/WaylandConnection.h"

namespace platform::wayland {

using Keysyms = std::set<std::uint32_t>;

// Watches the seat's layout on a thread and a queue of its own on its link's connection, so that
// reading it never waits on input nor input on it: read once the seat has a keyboard and again
// whenever the compositor sends a new keymap; a connection that fails or ends is made again a few
// seconds later. Typing only looks at the last layout read, never waits. Its thread ends with it.
class SeatKeymap {
 public:
  virtual ~SeatKeymap() = default;
  // The keysyms of every key and level of the seat's first layout as last read; null while none
  // has been read. A read that fails keeps the last good one.
  virtual std::shared_ptr<const Keysyms> layout() = 0;
};

// The watch starts now, on `link`'s connection.
std::unique_ptr<SeatKeymap> watchSeatKeymap(std::shared_ptr<WaylandLink> link);

// The keysyms of every key and level of a keymap's first layout (xkb's text form); empty when it
// is none.
Keysyms keysymsOf(const std::string& keymap);

// The keysym xkb names a code point by where one exists (é is eacute, € EuroSign), else the
// code point's own keysym; 0 for none.
std::uint32_t namedKeysym(char32_t codePoint);

}  // namespace platform::wayland
