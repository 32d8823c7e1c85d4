#pragma once
// Game controllers attached to this computer, read through SDL2's game-controller
// API without any SDL window (SDL2 on Linux: evdev, hidraw and virtual devices).
//
// Threads: one thread only (the client's main thread), which also pumps SDL's events.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One controller's elements in the extended-gamepad layout: sticks -1...1 with y
// positive upwards, triggers 0...1.
struct GamepadReading {
  bool dpadUp = false, dpadDown = false, dpadLeft = false, dpadRight = false;
  bool menu = false, options = false, home = false;
  bool leftThumb = false, rightThumb = false;
  bool leftShoulder = false, rightShoulder = false;
  bool a = false, b = false, x = false, y = false;
  float leftTrigger = 0, rightTrigger = 0;
  float leftX = 0, leftY = 0, rightX = 0, rightY = 0;
  bool operator==(const GamepadReading&) const = default;
};

class GamepadHub {
 public:
  struct Change {
    bool connected = false;
    int identity = 0;  // stable while the controller stays attached
    std::string name;  // when it came: the product name, else its kind
  };
  virtual ~GamepadHub() = default;

  // The process's hub; null when SDL's game-controller subsystem cannot start.
  static std::shared_ptr<GamepadHub> shared();

  // Pumps the platform's events; controllers that came (those already attached
  // come on the first call) and went since the last call, in order.
  virtual std::vector<Change> poll() = 0;
  // The current elements of an attached controller.
  virtual std::optional<GamepadReading> read(int identity) = 0;
};

}  // namespace platform
