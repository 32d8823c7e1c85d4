#pragma once
// Paces gamepad-state datagrams: every change goes out at once, is repeated
// twice shortly after (datagrams may be lost), and the current state is re-sent
// as a keep-alive while the pad stays connected.
//
// Times are seconds on any monotonic clock the caller chooses; only differences
// matter, so tests pass their own times. Used from the client's UI thread only.
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "kit/input/GamepadState.h"

namespace zuzoze {

class GamepadSender {
 public:
  static constexpr int maxGamepads = 4;
  static constexpr int repeats = 2;
  static constexpr double repeatAfter = 0.015;
  static constexpr double resendAfter = 0.1;
  // The period at which the caller should call `due`.
  static constexpr double tick = 0.015;

  struct Pad {
    GamepadState state;
    std::optional<double> at;  // when `state` was last sent; nothing = never
    int repeats = 0;           // quick repeats still owed for the latest change
    bool operator==(const Pad&) const = default;
  };

  // Connects (fills with the rest state) or disconnects a slot. False for an id
  // out of 0...3 or a slot already in the asked state.
  bool connect(int id, bool connected);
  bool isConnected(int id) const;
  std::vector<int> connected() const;
  std::optional<int> freeSlot() const;

  // Records a state; true when the caller must send it now (that send counts
  // as this state's first).
  bool set(int id, const GamepadState& state, double at);
  // The (pad, state) pairs to send at `now`, ascending by pad.
  std::vector<std::pair<int, GamepadState>> due(double now);
  void reset();

  const std::array<std::optional<Pad>, maxGamepads>& pads() const { return pads_; }

 private:
  std::optional<Pad>* slot(int id);
  std::array<std::optional<Pad>, maxGamepads> pads_;
};

}  // namespace zuzoze
