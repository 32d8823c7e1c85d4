#include "kit/input/ModifierKeys.h"

namespace zuzoze {

std::vector<int> ModifierKeys::usages() const {
  std::vector<int> out;
  for (int n = 0; n < 8; ++n) {
    if (rawValue & (1u << n)) out.push_back(224 + n);
  }
  return out;
}

KeyModifiers ModifierKeys::bits() const {
  const std::uint8_t k = kinds();
  KeyModifiers m;
  if (k & kindShift) m.insert(KeyModifiers::shift);
  if (k & kindControl) m.insert(KeyModifiers::control);
  if (k & kindAlt) m.insert(KeyModifiers::option);
  if (k & kindGUI) m.insert(KeyModifiers::command);
  return m;
}

}  // namespace zuzoze
