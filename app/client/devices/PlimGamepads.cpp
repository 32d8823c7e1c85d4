#include "app/client/devices/PlimGamepads.h"

#include "app/client/common/PlimLog.h"
#include "base/ThreadRole.h"

namespace vzclient {

using zuzoze::GamepadState;
namespace Button = zuzoze::GamepadButton;

namespace {
constexpr double watchInterval = 0.1;
}

PlimGamepads::PlimGamepads(std::shared_ptr<platform::GamepadHub> hub, std::shared_ptr<PlimClock> clock)
    : hub_(std::move(hub)), clock_(std::move(clock)), origin_(clock_->now()) {
  VZ_MAIN_THREAD();
  watch();
}

PlimGamepads::~PlimGamepads() = default;

double PlimGamepads::uptime() const { return clock_->secondsSince(origin_); }

GamepadState PlimGamepads::state(const platform::GamepadReading& r) {
  VZ_MAIN_THREAD();
  GamepadState s;
  auto bit = [&](bool on, std::uint16_t b) {
    if (on) s.buttons |= b;
  };
  bit(r.dpadUp, Button::up);
  bit(r.dpadDown, Button::down);
  bit(r.dpadLeft, Button::left);
  bit(r.dpadRight, Button::right);
  bit(r.menu, Button::start);
  bit(r.options, Button::back);
  bit(r.leftThumb, Button::leftThumb);
  bit(r.rightThumb, Button::rightThumb);
  bit(r.leftShoulder, Button::leftShoulder);
  bit(r.rightShoulder, Button::rightShoulder);
  bit(r.home, Button::guide);
  bit(r.a, Button::a);
  bit(r.b, Button::b);
  bit(r.x, Button::x);
  bit(r.y, Button::y);
  s.leftTrigger = GamepadState::trigger(r.leftTrigger);
  s.rightTrigger = GamepadState::trigger(r.rightTrigger);
  s.leftX = GamepadState::axis(r.leftX);
  s.leftY = GamepadState::axis(r.leftY);
  s.rightX = GamepadState::axis(r.rightX);
  s.rightY = GamepadState::axis(r.rightY);
  return s;
}

void PlimGamepads::watch() {
  if (stopped_ || !hub_) return;
  for (auto& change : hub_->poll()) {
    if (change.connected) connected(change.identity, change.name);
    else disconnected(change.identity);
  }
  watchTimer_ = clock_->after(watchInterval, [this] { watch(); });
}

void PlimGamepads::connected(int identity, const std::string& name) {
  if (slots_.count(identity)) return;
  auto pad = sender_.freeSlot();
  if (!pad || !sender_.connect(*pad, true)) return;
  slots_[identity] = *pad;
  names_[*pad] = name;
  PlimLog::line("controller: " + name + " came, as number " + std::to_string(*pad));
  if (live_ && announce) announce({static_cast<std::uint8_t>(*pad), true, name});
  if (onChange) onChange(connectedNames());
  updateTimer();
}

void PlimGamepads::disconnected(int identity) {
  auto it = slots_.find(identity);
  if (it == slots_.end()) return;
  int pad = it->second;
  slots_.erase(it);
  if (!sender_.connect(pad, false)) return;
  auto name = names_.count(pad) ? names_[pad] : "number " + std::to_string(pad);
  PlimLog::line("controller: " + name + " went");
  names_.erase(pad);
  lastRead_.erase(pad);
  if (live_ && announce) announce({static_cast<std::uint8_t>(pad), false, std::nullopt});
  if (onChange) onChange(connectedNames());
  updateTimer();
}

void PlimGamepads::start(bool hostTakesThem) {
  VZ_MAIN_THREAD();
  live_ = hostTakesThem;
  if (live_ && announce)
    for (int pad : sender_.connected()) {
      std::optional<std::string> name;
      if (names_.count(pad)) name = names_[pad];
      announce({static_cast<std::uint8_t>(pad), true, name});
    }
  updateTimer();
}

void PlimGamepads::updateTimer() {
  bool wanted = live_ && !stopped_ && !sender_.connected().empty();
  if (wanted && !timer_) timer_ = clock_->after(zuzoze::GamepadSender::tick, [this] { tick(); });
  if (!wanted) timer_.reset();
}

void PlimGamepads::tick() {
  timer_.reset();
  if (!live_ || stopped_) return;
  // Sampling stands in for the platform's value-changed handler: a changed pad goes out at once.
  for (auto& [identity, pad] : slots_) {
    auto reading = hub_ ? hub_->read(identity) : std::nullopt;
    if (!reading) continue;
    auto s = state(*reading);
    if (lastRead_.count(pad) && lastRead_[pad] == s) continue;
    lastRead_[pad] = s;
    if (sender_.set(pad, s, uptime()) && sendState) sendState(pad, s);
  }
  for (auto& [pad, s] : sender_.due(uptime()))
    if (sendState) sendState(pad, s);
  updateTimer();
}

void PlimGamepads::stop() {
  VZ_MAIN_THREAD();
  live_ = false;
  stopped_ = true;
  timer_.reset();
  watchTimer_.reset();
}

std::vector<std::string> PlimGamepads::connectedNames() const {
  VZ_MAIN_THREAD();
  std::vector<std::string> out;
  for (int pad : sender_.connected())
    if (auto it = names_.find(pad); it != names_.end()) out.push_back(it->second);
  return out;
}

}  // namespace vzclient
