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

// A controller that exists only inside this process (SDL's virtual joysticks), in
// the standard layout: for tests of everything above the hub.
class VirtualGamepad {
 public:
  enum Button { a, b, x, y, back, guide, start, leftStick, rightStick, leftShoulder, rightShoulder,
                dpadUp, dpadDown, dpadLeft, dpadRight };
  enum Axis { leftX, leftY, rightX, rightY, leftTrigger, rightTrigger };
  virtual ~VirtualGamepad() = default;  // detaches it
  // Null when the hub cannot start or SDL refuses the device.
  static std::unique_ptr<VirtualGamepad> attach();
  virtual void setButton(Button button, bool pressed) = 0;
  // SDL's raw range: -32768...32767, y growing downwards; triggers 0...32767.
  virtual void setAxis(Axis axis, int value) = 0;
};

}  // namespace platform
