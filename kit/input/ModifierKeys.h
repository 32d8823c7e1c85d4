#pragma once
// A set of held modifier keys, one bit per modifier usage: bit n is usage
// 224 + n (left Control, left Shift, left Option/Alt, left Command/GUI, then
// the same four on the right).
#include <cstdint>
#include <vector>

#include "kit/protocol/KeyEvent.h"
#include "kit/protocol/OptionSet.h"

namespace zuzoze {

struct ModifierKeys : OptionSet<ModifierKeys, std::uint8_t> {
  using OptionSet::OptionSet;

  // Kinds of modifier regardless of side. Note the order differs from the
  // wire set `KeyModifiers` (shift 1, control 2).
  static constexpr std::uint8_t kindControl = 1;
  static constexpr std::uint8_t kindShift = 2;
  static constexpr std::uint8_t kindAlt = 4;
  static constexpr std::uint8_t kindGUI = 8;

  // The single bit of a modifier usage; empty for any other usage.
  static constexpr ModifierKeys of(int usage) {
    if (usage < 224 || usage > 231) return ModifierKeys{};
    return ModifierKeys(static_cast<std::uint8_t>(1u << (usage - 224)));
  }

  // 224 + n for every set bit n, ascending.
  std::vector<int> usages() const;
  // The kinds held, or-ed together.
  constexpr std::uint8_t kinds() const {
    const unsigned left = rawValue & 0x0Fu;
    const unsigned right = (rawValue >> 4) & 0x0Fu;
    return static_cast<std::uint8_t>(left | right);  // bit order matches the kinds
  }
  // The wire modifier set: never capsLock or function.
  KeyModifiers bits() const;
};

}  // namespace zuzoze
