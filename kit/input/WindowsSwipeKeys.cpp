#include "kit/input/WindowsSwipeKeys.h"

#include <algorithm>
#include <initializer_list>

#include "kit/input/HIDUsage.h"

namespace zuzoze {

namespace {
constexpr int kTab = 43, kD = 7, kRight = 79, kLeft = 80;
constexpr int kLeftControl = 224, kLeftShift = 225, kLeftAlt = 226, kLeftGUI = 227;
}  // namespace

// The keys of one call, with the modifier usages held during it.
class WindowsSwipeKeys::Emitter {
 public:
  Emitter(bool hostSwaps, bool switcherHeld) : hostSwaps_(hostSwaps) {
    if (switcherHeld) held_.push_back(kLeftAlt);
  }

  void press(int usage) {
    if (HIDUsage::isModifier(usage)) held_.push_back(usage);
    emit(usage, true);
  }
  void release(int usage) {
    held_.erase(std::remove(held_.begin(), held_.end(), usage), held_.end());
    emit(usage, false);
  }
  // k1...kn down in order, then up in reverse order.
  void chord(std::initializer_list<int> usages) {
    for (int u : usages) press(u);
    for (auto it = std::rbegin(usages); it != std::rend(usages); ++it) release(*it);
  }
  std::vector<KeyOut> take() { return std::move(out_); }

 private:
  void emit(int usage, bool down) {
    KeyModifiers m;
    for (int u : held_) {
      if (u == kLeftControl) {
        m.insert(KeyModifiers::control);
      } else if (u == kLeftShift) {
        m.insert(KeyModifiers::shift);
      } else if (u == kLeftAlt) {
        m.insert(KeyModifiers::option);
      } else {
        m.insert(KeyModifiers::command);
      }
    }
    if (hostSwaps_) {
      const bool control = m.contains(KeyModifiers::control), command = m.contains(KeyModifiers::command);
      m.remove(KeyModifiers::control | KeyModifiers::command);
      if (control) m.insert(KeyModifiers::command);
      if (command) m.insert(KeyModifiers::control);
      usage = controlCommandSwapped(usage);
    }
    out_.push_back({usage, down, m});
  }

  bool hostSwaps_;
  std::vector<int> held_;
  std::vector<KeyOut> out_;
};

std::vector<KeyOut> WindowsSwipeKeys::keys(const SwipeAction& action) {
  using Kind = SwipeAction::Kind;
  Emitter e(hostSwaps_, switcherHeld_);
  switch (action.kind) {
    case Kind::switchApp:
      opened_.reset();
      if (!switcherHeld_) {
        e.press(kLeftAlt);
        switcherHeld_ = true;
      }
      if (action.flag) {
        e.chord({kTab});
      } else {
        e.chord({kLeftShift, kTab});
      }
      break;
    case Kind::switchAppDone:
      if (switcherHeld_) {
        e.release(kLeftAlt);
        switcherHeld_ = false;
      }
      break;
    case Kind::desktop:
      opened_.reset();
      e.chord({kLeftControl, kLeftGUI, action.flag ? kRight : kLeft});
      break;
    case Kind::taskView:
      if (opened_ == SwipeAction::showDesktop()) {
        e.chord({kLeftGUI, kD});
        opened_.reset();
      } else {
        e.chord({kLeftGUI, kTab});
        opened_ = opened_ == SwipeAction::taskView() ? std::nullopt : std::optional(SwipeAction::taskView());
      }
      break;
    case Kind::showDesktop:
      if (opened_ == SwipeAction::taskView()) {
        e.chord({kLeftGUI, kTab});
        opened_.reset();
      } else {
        e.chord({kLeftGUI, kD});
        opened_ = opened_ == SwipeAction::showDesktop() ? std::nullopt : std::optional(SwipeAction::showDesktop());
      }
      break;
  }
  return e.take();
}

std::vector<KeyOut> WindowsSwipeKeys::releaseAll() { return keys(SwipeAction::switchAppDone()); }

}  // namespace zuzoze
