// SDL2 behind platform/Gamepads.h: the game-controller subsystem only, no video.
#include <SDL.h>

#include <map>

#include "platform/Gamepads.h"

namespace platform {
namespace {

float axis(SDL_GameController* c, SDL_GameControllerAxis a) {
  return static_cast<float>(SDL_GameControllerGetAxis(c, a)) / 32767.0f;
}

class SdlGamepads final : public GamepadHub {
 public:
  ~SdlGamepads() override {
    for (auto& [id, c] : open_) SDL_GameControllerClose(c);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }

  std::vector<Change> poll() override {
    std::vector<Change> changes;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      if (e.type == SDL_CONTROLLERDEVICEADDED) {
        SDL_GameController* c = SDL_GameControllerOpen(e.cdevice.which);
        if (!c) continue;
        int id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c));
        if (open_.count(id)) {  // opened twice: keep one handle
          SDL_GameControllerClose(c);
          continue;
        }
        open_[id] = c;
        const char* name = SDL_GameControllerName(c);
        changes.push_back({true, id, name && *name ? name : "Gamepad"});
      } else if (e.type == SDL_CONTROLLERDEVICEREMOVED) {
        auto it = open_.find(e.cdevice.which);
        if (it == open_.end()) continue;
        SDL_GameControllerClose(it->second);
        open_.erase(it);
        changes.push_back({false, e.cdevice.which, {}});
      }
    }
    return changes;
  }

  std::optional<GamepadReading> read(int identity) override {
    auto it = open_.find(identity);
    if (it == open_.end()) return std::nullopt;
    SDL_GameControllerUpdate();
    auto* c = it->second;
    auto pressed = [c](SDL_GameControllerButton b) { return SDL_GameControllerGetButton(c, b) != 0; };
    GamepadReading r;
    r.dpadUp = pressed(SDL_CONTROLLER_BUTTON_DPAD_UP);
    r.dpadDown = pressed(SDL_CONTROLLER_BUTTON_DPAD_DOWN);
    r.dpadLeft = pressed(SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    r.dpadRight = pressed(SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
    r.menu = pressed(SDL_CONTROLLER_BUTTON_START);
    r.options = pressed(SDL_CONTROLLER_BUTTON_BACK);
    r.home = pressed(SDL_CONTROLLER_BUTTON_GUIDE);
    r.leftThumb = pressed(SDL_CONTROLLER_BUTTON_LEFTSTICK);
    r.rightThumb = pressed(SDL_CONTROLLER_BUTTON_RIGHTSTICK);
    r.leftShoulder = pressed(SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
    r.rightShoulder = pressed(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
    r.a = pressed(SDL_CONTROLLER_BUTTON_A);
    r.b = pressed(SDL_CONTROLLER_BUTTON_B);
    r.x = pressed(SDL_CONTROLLER_BUTTON_X);
    r.y = pressed(SDL_CONTROLLER_BUTTON_Y);
    r.leftTrigger = axis(c, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
    r.rightTrigger = axis(c, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    // SDL's y axes grow downwards; the reading's grow upwards.
    r.leftX = axis(c, SDL_CONTROLLER_AXIS_LEFTX);
    r.leftY = -axis(c, SDL_CONTROLLER_AXIS_LEFTY);
    r.rightX = axis(c, SDL_CONTROLLER_AXIS_RIGHTX);
    r.rightY = -axis(c, SDL_CONTROLLER_AXIS_RIGHTY);
    return r;
  }

 private:
  std::map<int, SDL_GameController*> open_;
};

}  // namespace

std::shared_ptr<GamepadHub> GamepadHub::shared() {
  static std::shared_ptr<GamepadHub> hub = []() -> std::shared_ptr<GamepadHub> {
    // Controller input counts while this program is in the background: it has no SDL window.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return nullptr;
    return std::make_shared<SdlGamepads>();
  }();
  return hub;
}

namespace {

class SdlVirtualGamepad final : public VirtualGamepad {
 public:
  SdlVirtualGamepad(int device, SDL_Joystick* joystick) : device_(device), joystick_(joystick) {}
  ~SdlVirtualGamepad() override {
    SDL_JoystickClose(joystick_);
    SDL_JoystickDetachVirtual(device_);
  }
  void setButton(Button button, bool pressed) override {
    SDL_JoystickSetVirtualButton(joystick_, button, pressed ? 1 : 0);
  }
  void setAxis(Axis axis, int value) override {
    SDL_JoystickSetVirtualAxis(joystick_, axis, static_cast<Sint16>(value));
  }

 private:
  int device_;
  SDL_Joystick* joystick_;
};

}  // namespace

std::unique_ptr<VirtualGamepad> VirtualGamepad::attach() {
  if (!GamepadHub::shared()) return nullptr;
  int device = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, 0);
  if (device < 0) return nullptr;
  SDL_Joystick* joystick = SDL_JoystickOpen(device);
  if (!joystick) {
    SDL_JoystickDetachVirtual(device);
    return nullptr;
  }
  return std::make_unique<SdlVirtualGamepad>(device, joystick);
}

}  // namespace platform
