#pragma once
// Turns swipe actions into the key presses that perform them on a Windows
// host: Alt+Tab steps with Alt held between them, Ctrl+Win+arrows for desktops,
// Win+Tab and Win+D for the task view and the desktop, remembering which view
// a swipe opened so that the opposite swipe closes it again.
#include <optional>
#include <vector>

#include "kit/input/KeyTranslator.h"
#include "kit/input/TrackpadSwipes.h"

namespace zuzoze {

class WindowsSwipeKeys {
 public:
  // `hostSwaps`: the host exchanges Control and the Windows key itself (a
  // Windows host without "hostKeys"), so they are exchanged beforehand.
  explicit WindowsSwipeKeys(bool hostSwaps = false) : hostSwaps_(hostSwaps) {}

  std::vector<KeyOut> keys(const SwipeAction& action);
  // Lets go of the app switcher's Alt, if held.
  std::vector<KeyOut> releaseAll();
  // Forgets which view a swipe opened (the user typed or used the pointer).
  void forget() { opened_.reset(); }

  bool hostSwaps() const { return hostSwaps_; }
  bool switcherHeld() const { return switcherHeld_; }
  const std::optional<SwipeAction>& opened() const { return opened_; }

 private:
  class Emitter;

  bool hostSwaps_;
  bool switcherHeld_ = false;
  std::optional<SwipeAction> opened_;
};

}  // namespace zuzoze
