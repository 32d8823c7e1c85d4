#pragma once
// A session's game controllers: up to four pads numbered 0 to 3, announced to the
// host and sent as gamepad-state datagrams only once the host's welcome said it
// takes gamepads. Controllers are watched (every 0.1 s) from construction; while
// live and a pad is attached, a 0.015 s timer samples them and paces the sends.
//
// Threads: main thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/client/common/PlimClock.h"
#include "kit/input/GamepadSender.h"
#include "kit/protocol/GamepadChange.h"
#include "platform/Gamepads.h"

namespace vzclient {

class PlimGamepads {
 public:
  // `hub` null: no controllers at all.
  PlimGamepads(std::shared_ptr<platform::GamepadHub> hub, std::shared_ptr<PlimClock> clock);
  ~PlimGamepads();
  PlimGamepads(const PlimGamepads&) = delete;
  PlimGamepads& operator=(const PlimGamepads&) = delete;

  void start(bool hostTakesThem);
  void stop();
  std::vector<std::string> connectedNames() const;
  bool live() const { return live_; }

  std::function<void(const zuzoze::GamepadChange&)> announce;
  std::function<void(int pad, const zuzoze::GamepadState&)> sendState;
  std::function<void(const std::vector<std::string>&)> onChange;

  static zuzoze::GamepadState state(const platform::GamepadReading& reading);

 private:
  void watch();
  void connected(int identity, const std::string& name);
  void disconnected(int identity);
  void updateTimer();
  void tick();
  double uptime() const;

  std::shared_ptr<platform::GamepadHub> hub_;
  std::shared_ptr<PlimClock> clock_;
  zuzoze::GamepadSender sender_;
  std::map<int, int> slots_;  // controller identity -> pad
  std::map<int, std::string> names_;
  std::map<int, zuzoze::GamepadState> lastRead_;  // pad -> last sampled state
  std::unique_ptr<PlimTimer> watchTimer_;
  std::unique_ptr<PlimTimer> timer_;
  bool live_ = false;
  bool stopped_ = false;
  PlimClock::TimePoint origin_;
};

}  // namespace vzclient
