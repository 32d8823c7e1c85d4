// Local keys for the host: translation, the held display switcher, the
// Windows-key tap, the Alt tap and hold, and the paste offer.
#include "app/client/PlimLog.h"
#include "app/client/PlimSession.h"
#include "kit/protocol/Feature.h"

namespace vzclient {

using namespace zuzoze;

namespace {
constexpr int leftControl = 224, leftAlt = 226, leftGUI = 227, rightControl = 228, rightAlt = 230;
constexpr int keyV = 25, rightArrow = 79, leftArrow = 80;
bool isModifierKey(int usage) { return usage >= 224 && usage <= 231; }
bool isControlKey(int usage) { return usage == leftControl || usage == rightControl; }
bool isOptionKey(int usage) { return usage == leftAlt || usage == rightAlt; }
}  // namespace

KeyTranslator PlimSession::makeTranslator() const {
  auto platform = hostPlatform();
  return KeyTranslator(clientIsAppleHere, platform ? std::optional<std::string_view>(*platform) : std::nullopt,
                       hostHas(Feature::hostKeys), keyMapping_);
}

bool PlimSession::controlHeld() const { return heldKeys_.count(leftControl) || heldKeys_.count(rightControl); }
bool PlimSession::optionHeld() const { return heldKeys_.count(leftAlt) || heldKeys_.count(rightAlt); }
// A Mac keyboard has no Windows key and a lazy Option in the shortcut mapping, so
// one of its keys stands in for the Windows key and Alt gets a tap and a hold. A PC
// keyboard has both keys, which the translator passes through as themselves.
bool PlimSession::windowsKeyIsControl() const {
  return clientIsAppleHere && hostPlatform() == "windows" && keyMapping_ == KeyMapping::shortcuts;
}
bool PlimSession::windowsKeyIsOption() const {
  return clientIsAppleHere && hostPlatform() == "windows" && keyMapping_ == KeyMapping::position;
}
bool PlimSession::isWindowsRoleKey(int usage) const {
  if (windowsKeyIsControl()) return isControlKey(usage);
  if (windowsKeyIsOption()) return isOptionKey(usage);
  return false;
}

std::vector<DisplayInfo> PlimSession::displaysInOrder() const {
  if (!displays_) return {};
  auto list = displays_->displays;
  std::stable_sort(list.begin(), list.end(), [](const DisplayInfo& a, const DisplayInfo& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  return list;
}

std::optional<PlimCommand> PlimSession::key(int usage, bool down) {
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

void PlimSession::noteHeld(int usage, bool down) {
  if (down) {
    if (isWindowsRoleKey(usage) && heldKeys_.empty()) controlTap_ = ControlTap{clock_.now(), true};
    else if (controlTap_) controlTap_->alone = false;
    if (windowsKeyIsControl()) {
      if (isOptionKey(usage) && heldKeys_.empty()) {
        optionPressedAlone(usage);
      } else {
        if (optionTap_) optionTap_->alone = false;
        optionHoldTask_.reset();
      }
    }
    if (isModifierKey(usage)) {
      heldKeys_.insert(usage);
      if (controlHeld() && optionHeld() && heldKeys_.size() == 2) openHeldSwitcher();
    } else if (usage != rightArrow && usage != leftArrow) {
      closeHeldSwitcher();
    }
    return;
  }
  heldKeys_.erase(usage);
  if (isWindowsRoleKey(usage)) {
    if (controlTap_ && controlTap_->alone && clock_.secondsSince(controlTap_->since) < 0.5) sendWindowsKey();
    controlTap_.reset();
  }
  if (isOptionKey(usage)) optionReleased(usage);
}

void PlimSession::optionPressedAlone(int usage) {
  if (!windowsKeyIsControl()) return;
  optionTap_ = OptionTap{clock_.now(), true, false};
  optionHoldTask_ = clock_.after(0.4, [this, usage] {
    if (!optionTap_ || !optionTap_->alone) return;
    optionTap_->held = true;
    send(ControlMessage::key(KeyEvent{usage, true, KeyModifiers::option}));
    PlimLog::line("keys: Alt held");
  });
}

void PlimSession::optionReleased(int usage) {
  optionHoldTask_.reset();
  if (optionTap_) {
    if (optionTap_->held) {
      send(ControlMessage::key(KeyEvent{usage, false, KeyModifiers()}));
    } else if (optionTap_->alone && clock_.secondsSince(optionTap_->since) < 0.5) {
      send(ControlMessage::key(KeyEvent{usage, true, KeyModifiers::option}));
      send(ControlMessage::key(KeyEvent{usage, false, KeyModifiers()}));
      PlimLog::line("keys: Alt tapped");
    }
  }
  optionTap_.reset();
}

void PlimSession::openHeldSwitcher() {
  if (displaysInOrder().size() < 2 || heldSwitcher_) return;
  heldSwitcher_ = true;
  switcherPick_ = displays_ ? std::optional(displays_->current) : std::nullopt;
  if (services_.showDisplayCard) services_.showDisplayCard(true);
  publish();
}

void PlimSession::closeHeldSwitcher() {
  if (!heldSwitcher_) return;
  heldSwitcher_ = false;
  switcherPick_.reset();
  if (services_.showDisplayCard) services_.showDisplayCard(false);
  publish();
}

void PlimSession::modifierReleased() {
  if ((controlHeld() && optionHeld()) || !heldSwitcher_) return;
  heldSwitcher_ = false;
  bool shown = services_.displayCardShown && services_.displayCardShown();
  if (shown && switcherPick_ && (!displays_ || *switcherPick_ != displays_->current)) select(*switcherPick_);
  if (services_.showDisplayCard) services_.showDisplayCard(false);
  switcherPick_.reset();
  publish();
}

void PlimSession::stepPick(int step) {
  auto list = displaysInOrder();
  const int n = static_cast<int>(list.size());
  if (n < 2) return;
  if (!(controlHeld() && optionHeld())) {
    stepDisplay(step);
    return;
  }
  if (!heldSwitcher_) openHeldSwitcher();
  auto reference = switcherPick_ ? *switcherPick_ : displays_->current;
  int index = 0;
  for (int i = 0; i < n; ++i)
    if (list[static_cast<std::size_t>(i)].id == reference) index = i;
  switcherPick_ = list[static_cast<std::size_t>(((index + step) % n + n) % n)].id;
  publish();
}

void PlimSession::setKeyMapping(KeyMapping mapping) {
  if (mapping == keyMapping_) return;
  releaseAll();
  keyMapping_ = mapping;
  keys_ = makeTranslator();
  if (services_.store) services_.store->setKeyMapping(host_.id(), mapping);
  core_.setNotice("Keys: " + keyMappingTitle(mapping) + ".");
  PlimLog::line("keys: " + std::string(rawValue(mapping)));
  publish();
}

std::string PlimSession::keyMappingTitle(KeyMapping mapping) {
  switch (mapping) {
    case KeyMapping::shortcuts: return "Ctrl is ⌘, as PC shortcuts";
    case KeyMapping::literal: return "Ctrl ⌃, Alt ⌥, Super ⌘";
    case KeyMapping::position: return "Ctrl ⌃, Super ⌥, Alt ⌘, as on a Mac keyboard";
  }
  return "";
}

void PlimSession::sendWindowsKey() {
  if (hostPlatform() != "windows") return;
  send(ControlMessage::key(KeyEvent{leftGUI, true, KeyModifiers::command}));
  send(ControlMessage::key(KeyEvent{leftGUI, false, KeyModifiers()}));
  PlimLog::line("keys: the Windows key");
}

void PlimSession::sendCtrlAltDel() {
  if (hostPlatform() != "windows") return;
  for (auto& k : KeyEvent::ctrlAltDel) send(ControlMessage::key(k));
  PlimLog::line("keys: Ctrl+Alt+Del");
}

std::string PlimSession::keyDescription() const {
  if (!welcome()) return "";
  return welcome()->platform.value_or("mac") + " host, " +
         (hostHas(Feature::hostKeys) ? "keys translated here" : "keys as an older host expects") + ", " +
         std::string(rawValue(keyMapping_));
}

}  // namespace vzclient
