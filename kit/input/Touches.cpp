#include "kit/input/Touches.h"

namespace zuzoze {

Vector centroidDelta(const Touches& now, const Touches& before) {
  Vector sum;
  int shared = 0;
  for (const auto& [id, p] : now) {
    auto it = before.find(id);
    if (it == before.end()) continue;
    sum = sum + (p - it->second);
    ++shared;
  }
  return shared ? sum / shared : Vector{};
}

}  // namespace zuzoze
