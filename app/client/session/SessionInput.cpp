#include "app/client/session/SessionInput.h"

#include <algorithm>
#include <cmath>

#include "app/client/common/PlimLog.h"
#include "app/client/store/PlimSettings.h"
#include "base/ThreadRole.h"
#include "kit/protocol/Feature.h"

namespace vzclient {

using namespace zuzoze;

namespace {

constexpr int leftControl = 224, leftAlt = 226, leftGUI = 227, rightControl = 228, rightAlt = 230;
constexpr int keyV = 25, rightArrow = 79, leftArrow = 80;
// Long enough that Ctrl+Alt and a letter, however slowly typed, is a chord and no hold.
constexpr double switcherHoldSeconds = 1.0;
bool isModifierKey(int usage) { return usage >= 224 && usage <= 231; }
bool isControlKey(int usage) { return usage == leftControl || usage == rightControl; }
bool isOptionKey(int usage) { return usage == leftAlt || usage == rightAlt; }

std::int16_t clamp16(double v) { return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0)); }

// Adds `add` to the remainder; the whole parts toward zero, the fractions stay.
std::pair<double, double> takeWhole(std::pair<double, double>& remainder, double x, double y) {
  remainder.first += x;
  remainder.second += y;
  std::pair<double, double> whole{std::trunc(remainder.first), std::trunc(remainder.second)};
  remainder.first -= whole.first;
  remainder.second -= whole.second;
  return whole;
}

std::string swipeText(const SwipeAction& a) {
  switch (a.kind) {
    case SwipeAction::Kind::switchApp: return std::string("switchApp(forward: ") + (a.flag ? "true" : "false") + ")";
    case SwipeAction::Kind::desktop: return std::string("desktop(next: ") + (a.flag ? "true" : "false") + ")";
    case SwipeAction::Kind::taskView: return "taskView";
    case SwipeAction::Kind::showDesktop: return "showDesktop";
    case SwipeAction::Kind::switchAppDone: return "switchAppDone";
  }
  return "";
}

}  // namespace

SessionInput::SessionInput(SessionCore& core, SessionDisplays& displays, SessionClipboard& clipboard,
                           KeyMapping mapping)
    : core_(core),
      displays_(displays),
      clipboard_(clipboard),
      keyMapping_(mapping),
      keys_(clientIsAppleHere, std::nullopt, false, mapping) {}

void SessionInput::welcomed() {
  VZ_MAIN_THREAD();
  keys_ = makeTranslator();
  // Swipes and typed keys reach the host alike: the translator's rule decides both.
  swipeKeys_ = WindowsSwipeKeys(keys_.hostSwaps());
}

void SessionInput::releaseAll() {
  VZ_MAIN_THREAD();
  sendKeys(keys_.releaseAll());
  sendKeys(swipeKeys_.releaseAll());
  swipeSteppedOnMac_ = false;
  for (auto b : heldButtons_) core_.send(ControlMessage::mouseButton(MouseButtonEvent{b, false, 1, KeyModifiers()}));
  heldButtons_.clear();
}

void SessionInput::keyboardLost() {
  VZ_MAIN_THREAD();
  releaseAll();
  switcherHoldTask_.reset();
  switcherWatch_.reset();
  optionHoldTask_.reset();
  controlTap_.reset();
  optionTap_.reset();
  const bool held = !heldKeys_.empty();
  heldKeys_.clear();
  displays_.closeSwitcher();
  if (held) PlimLog::line("keys: the keyboard went elsewhere; the held modifiers are let go");
}

void SessionInput::sendKeys(const std::vector<KeyOut>& keys) {
  VZ_MAIN_THREAD();
  for (auto& k : keys) core_.send(ControlMessage::key(KeyEvent{k.usage, k.down, k.modifiers}));
}

// --- keyboard ---

KeyTranslator SessionInput::makeTranslator() const {
  auto platform = core_.hostPlatform();
  return KeyTranslator(clientIsAppleHere, platform ? std::optional<std::string_view>(*platform) : std::nullopt,
                       core_.hostHas(Feature::hostKeys), keyMapping_);
}

bool SessionInput::controlHeld() const { return heldKeys_.count(leftControl) || heldKeys_.count(rightControl); }
bool SessionInput::optionHeld() const { return heldKeys_.count(leftAlt) || heldKeys_.count(rightAlt); }
// A Mac keyboard has no Windows key and a lazy Option in the shortcut mapping, so
// one of its keys stands in for the Windows key and Alt gets a tap and a hold. A PC
// keyboard has both keys, which the translator passes through as themselves.
bool SessionInput::windowsKeyIsControl() const {
  return clientIsAppleHere && core_.hostPlatform() == "windows" && keyMapping_ == KeyMapping::shortcuts;
}
bool SessionInput::windowsKeyIsOption() const {
  return clientIsAppleHere && core_.hostPlatform() == "windows" && keyMapping_ == KeyMapping::position;
}
bool SessionInput::isWindowsRoleKey(int usage) const {
  if (windowsKeyIsControl()) return isControlKey(usage);
  if (windowsKeyIsOption()) return isOptionKey(usage);
  return false;
}

std::optional<PlimCommand> SessionInput::key(int usage, bool down) {
  VZ_MAIN_THREAD();
  noteHeld(usage, down);
  if (down && !isModifierKey(usage)) swipeKeys_.forget();
  auto result = keys_.key(usage, down);
  sendKeys(result.keys);
  if (down && usage == keyV) {
    auto m = keys_.modifiers();
    if (m.contains(KeyModifiers::command) || m.contains(KeyModifiers::control)) clipboard_.offer();
  }
  if (!down && isModifierKey(usage)) modifierReleased();
  if (result.command == PlimCommand::nextDisplay) {
    stepPick(+1);
    return std::nullopt;
  }
  if (result.command == PlimCommand::previousDisplay) {
    stepPick(-1);
    return std::nullopt;
  }
  return result.command;
}

void SessionInput::noteHeld(int usage, bool down) {
  auto& clock = core_.clock();
  if (down) {
    if (isWindowsRoleKey(usage) && heldKeys_.empty()) controlTap_ = ControlTap{clock.now(), true};
    else if (controlTap_) controlTap_->alone = false;
    if (windowsKeyIsControl()) {
      if (isOptionKey(usage) && heldKeys_.empty()) {
        optionPressedAlone(usage);
      } else {
        if (optionTap_) optionTap_->alone = false;
        optionHoldTask_.reset();
      }
    }
    switcherHoldTask_.reset();
    if (isModifierKey(usage)) {
      heldKeys_.insert(usage);
      heldForSwitcher();
    } else if (usage != rightArrow && usage != leftArrow) {
      displays_.closeSwitcher();
    }
    return;
  }
  heldKeys_.erase(usage);
  switcherHoldTask_.reset();
  if (isWindowsRoleKey(usage)) {
    if (controlTap_ && controlTap_->alone && clock.secondsSince(controlTap_->since) < 0.5) sendWindowsKey();
    controlTap_.reset();
  }
  if (isOptionKey(usage)) optionReleased(usage);
}

void SessionInput::optionPressedAlone(int usage) {
  if (!windowsKeyIsControl()) return;
  optionTap_ = OptionTap{core_.clock().now(), true, false};
  optionHoldTask_ = core_.clock().after(0.4, [this, usage] {
    if (!optionTap_ || !optionTap_->alone) return;
    optionTap_->held = true;
    core_.send(ControlMessage::key(KeyEvent{usage, true, KeyModifiers::option}));
    PlimLog::line("keys: Alt held");
  });
}

void SessionInput::optionReleased(int usage) {
  optionHoldTask_.reset();
  if (optionTap_) {
    if (optionTap_->held) {
      core_.send(ControlMessage::key(KeyEvent{usage, false, KeyModifiers()}));
    } else if (optionTap_->alone && core_.clock().secondsSince(optionTap_->since) < 0.5) {
      core_.send(ControlMessage::key(KeyEvent{usage, true, KeyModifiers::option}));
      core_.send(ControlMessage::key(KeyEvent{usage, false, KeyModifiers()}));
      PlimLog::line("keys: Alt tapped");
    }
  }
  optionTap_.reset();
}

// Ctrl+Alt is also the start of the client's own shortcuts and of many of the host's: the
// switcher opens on Ctrl+Alt+arrow at once, and on Ctrl+Alt alone only once it has been held.
void SessionInput::heldForSwitcher() {
  if (!(controlHeld() && optionHeld() && heldKeys_.size() == 2)) return;
  switcherHoldTask_ = core_.clock().after(switcherHoldSeconds, [this] {
    if (!(controlHeld() && optionHeld() && heldKeys_.size() == 2)) return;
    if (!ctrlAltHeld()) return keyboardLost();
    displays_.openSwitcher();
    watchSwitcher();
  });
}

// The keys this window saw go down may have gone up where it could not see them (a window
// manager's grab takes Ctrl+Alt+arrow and the releases with it): the desktop says.
bool SessionInput::ctrlAltHeld() const { return !ctrlAltOnDesktop || ctrlAltOnDesktop(); }

void SessionInput::watchSwitcher() {
  if (!displays_.switcherOpen()) return switcherWatch_.reset();
  switcherWatch_ = core_.clock().after(0.25, [this] {
    if (!ctrlAltHeld()) return keyboardLost();
    watchSwitcher();
  });
}

void SessionInput::modifierReleased() {
  if (controlHeld() && optionHeld()) return;
  switcherWatch_.reset();
  displays_.finishSwitcher();
}

void SessionInput::stepPick(int step) {
  if (!(controlHeld() && optionHeld())) return displays_.step(step);
  displays_.stepSwitcher(step);
  watchSwitcher();
}

bool SessionInput::setKeyMapping(KeyMapping mapping) {
  VZ_MAIN_THREAD();
  if (mapping == keyMapping_) return false;
  releaseAll();
  keyMapping_ = mapping;
  keys_ = makeTranslator();
  return true;
}

void SessionInput::sendWindowsKey() {
  VZ_MAIN_THREAD();
  if (core_.hostPlatform() != "windows") return;
  core_.send(ControlMessage::key(KeyEvent{leftGUI, true, KeyModifiers::command}));
  core_.send(ControlMessage::key(KeyEvent{leftGUI, false, KeyModifiers()}));
  PlimLog::line("keys: the Windows key");
}

void SessionInput::sendCtrlAltDel() {
  VZ_MAIN_THREAD();
  if (core_.hostPlatform() != "windows") return;
  for (auto& k : KeyEvent::ctrlAltDel) core_.send(ControlMessage::key(k));
  PlimLog::line("keys: Ctrl+Alt+Del");
}

std::string SessionInput::keyDescription() const {
  VZ_MAIN_THREAD();
  const auto& welcome = core_.welcome();
  if (!welcome) return "";
  return welcome->platform.value_or("mac") + " host, " +
         (core_.hostHas(Feature::hostKeys) ? "keys translated here" : "keys as an older host expects") +
         (keys_.crossing() ? ", " + std::string(rawValue(keyMapping_)) : std::string());
}

// --- pointer, wheel, swipes ---

void SessionInput::mouseMoved(double dx, double dy) {
  VZ_MAIN_THREAD();
  if (core_.hostHas(Feature::mouse)) {
    auto [x, y] = takeWhole(motionRemainder_, dx, dy);
    if (x == 0 && y == 0) return;
    core_.sendDatagram(datagram::MouseMotion{clamp16(x), clamp16(y)});
    return;
  }
  core_.sendDatagram(datagram::PointerRelative{static_cast<float>(dx), static_cast<float>(dy)});
}

void SessionInput::button(MouseButton b, bool down, std::int64_t clickCount) {
  VZ_MAIN_THREAD();
  if ((b == MouseButton::back || b == MouseButton::forward) && !core_.hostHas(Feature::mouse)) return;
  auto held = std::find(heldButtons_.begin(), heldButtons_.end(), b);
  if (down) {
    if (held != heldButtons_.end()) return;
    heldButtons_.push_back(b);
    swipeKeys_.forget();
    sendKeys(keys_.beforePointer());
  } else {
    if (held == heldButtons_.end()) return;
    heldButtons_.erase(held);
  }
  core_.send(
      ControlMessage::mouseButton(MouseButtonEvent{b, down, std::max<std::int64_t>(clickCount, 1), keys_.modifiers()}));
}

void SessionInput::wheel(double x, double y) {
  VZ_MAIN_THREAD();
  sendKeys(keys_.beforePointer());
  if (core_.hostHas(Feature::mouse)) {
    auto [wx, wy] = takeWhole(wheelRemainder_, x * 120, y * 120);
    if (wx == 0 && wy == 0) return;
    core_.sendDatagram(datagram::Wheel{clamp16(wx), clamp16(wy)});
    return;
  }
  double factor = core_.hostPlatform() == "windows" ? 80 : 40;
  core_.sendDatagram(datagram::Scroll{static_cast<float>(x * factor), static_cast<float>(y * factor),
                                      ScrollPhase::none, MomentumPhase::none});
}

void SessionInput::swipe(const SwipeAction& action) {
  VZ_MAIN_THREAD();
  PlimLog::line("swipe: " + swipeText(action));
  if (core_.hostPlatform() == "windows") {
    sendKeys(swipeKeys_.keys(action));
    return;
  }
  auto gesture = [this](GestureEvent::Kind kind, double value) {
    core_.send(ControlMessage::gesture(GestureEvent{kind, 0, GesturePhase::began}));
    core_.send(ControlMessage::gesture(GestureEvent{kind, value, GesturePhase::changed}));
    core_.send(ControlMessage::gesture(GestureEvent{kind, 0, GesturePhase::ended}));
  };
  using K = SwipeAction::Kind;
  switch (action.kind) {
    case K::switchApp:
      if (swipeSteppedOnMac_) return;
      swipeSteppedOnMac_ = true;
      gesture(GestureEvent::Kind::swipeHorizontal, action.flag ? 0.5 : -0.5);
      break;
    case K::desktop: gesture(GestureEvent::Kind::swipeHorizontal, action.flag ? -0.5 : 0.5); break;
    case K::taskView: gesture(GestureEvent::Kind::swipeVertical, 0.5); break;
    case K::showDesktop: gesture(GestureEvent::Kind::swipeVertical, -0.5); break;
    case K::switchAppDone: swipeSteppedOnMac_ = false; break;
  }
}

bool SessionInput::swipesToHost() const { return PlimSettings::switchOn("swipesToHost"); }
bool SessionInput::captureForGames() const { return PlimSettings::switchOn("captureForGames"); }

void SessionInput::setSwipesToHost(bool on) {
  VZ_MAIN_THREAD();
  UserDefaults::standard().set("swipesToHost", on);
  // Turned on, no line: which swipes the desktop keeps cannot be read here (TrackpadTouches.h).
  if (!on) core_.setNotice("Three- and four-finger swipes stay on this computer.");
  core_.publish();
}

}  // namespace vzclient
