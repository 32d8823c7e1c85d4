#include "kit/input/GamepadSender.h"

namespace zuzoze {

std::optional<GamepadSender::Pad>* GamepadSender::slot(int id) {
  if (id < 0 || id >= maxGamepads) return nullptr;
  return &pads_[static_cast<std::size_t>(id)];
}

bool GamepadSender::connect(int id, bool connected) {
  auto* s = slot(id);
  if (!s || s->has_value() == connected) return false;
  if (connected) {
    *s = Pad{};
  } else {
    s->reset();
  }
  return true;
}

bool GamepadSender::isConnected(int id) const {
  return id >= 0 && id < maxGamepads && pads_[static_cast<std::size_t>(id)].has_value();
}

std::vector<int> GamepadSender::connected() const {
  std::vector<int> ids;
  for (int id = 0; id < maxGamepads; ++id) {
    if (isConnected(id)) ids.push_back(id);
  }
  return ids;
}

std::optional<int> GamepadSender::freeSlot() const {
  for (int id = 0; id < maxGamepads; ++id) {
    if (!isConnected(id)) return id;
  }
  return std::nullopt;
}

bool GamepadSender::set(int id, const GamepadState& state, double at) {
  auto* s = slot(id);
  if (!s || !s->has_value()) return false;
  Pad& pad = **s;
  if (pad.state == state && pad.at) return false;
  pad.state = state;
  pad.at = at;
  pad.repeats = repeats;
  return true;
}

std::vector<std::pair<int, GamepadState>> GamepadSender::due(double now) {
  std::vector<std::pair<int, GamepadState>> out;
  for (int id = 0; id < maxGamepads; ++id) {
    auto& s = pads_[static_cast<std::size_t>(id)];
    if (!s) continue;
    Pad& pad = *s;
    bool isDue = !pad.at;
    if (!isDue) {
      const double waited = now - *pad.at;
      // A hair of tolerance so that ticks of exactly `repeatAfter` count despite
      // the rounding of binary seconds (10.015 - 10.0 < 0.015 in doubles).
      constexpr double eps = 1e-9;
      isDue = pad.repeats > 0 ? waited + eps >= repeatAfter : waited + eps >= resendAfter;
      if (isDue && pad.repeats > 0) --pad.repeats;
    }
    if (!isDue) continue;
    pad.at = now;
    out.emplace_back(id, pad.state);
  }
  return out;
}

void GamepadSender::reset() {
  for (auto& p : pads_) p.reset();
}

}  // namespace zuzoze
