#pragma once
// Local input for the host: keys through the key translator (the mapping in force, the stand-ins
// of a Mac keyboard for the Windows key and Alt, the held display switcher, the paste shortcut),
// relative pointer motion, buttons and the wheel in the form the host takes, swipes (keys for a
// Windows host, gestures otherwise), and letting go of everything held.
//
// Threads: main thread only.
// Ownership: the session's. It calls the core, the displays (the switcher and display steps) and
// the clipboard (a paste shortcut offers it first).
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/client/common/PlimClock.h"
#include "app/client/session/SessionClipboard.h"
#include "app/client/session/SessionCore.h"
#include "app/client/session/SessionDisplays.h"
#include "kit/input/KeyTranslator.h"
#include "kit/input/TrackpadSwipes.h"
#include "kit/input/WindowsSwipeKeys.h"

namespace vzclient {

class SessionInput {
 public:
  SessionInput(SessionCore& core, SessionDisplays& displays, SessionClipboard& clipboard, zuzoze::KeyMapping mapping);

  // The host's welcome named its platform and features: keys and swipes translate for them.
  void welcomed();
  // Lets go of every key, swipe key and button held on the host.
  void releaseAll();
  // The keyboard went elsewhere (the window lost the focus, or another program took the
  // keyboard): what was seen going down here will not be seen going up. Lets go of everything
  // held on the host, forgets the held modifiers and closes the display switcher.
  void keyboardLost();
  // Whether Ctrl and Alt are both down on the desktop now; the switcher asks before it opens
  // and while it is open. Unset where only the window's own keys tell.
  std::function<bool()> ctrlAltOnDesktop;

  // --- keyboard ---
  // Returns the local command the press produced, for the view to run.
  std::optional<zuzoze::PlimCommand> key(int usage, bool down);
  const zuzoze::KeyTranslator& keys() const { return keys_; }
  zuzoze::KeyMapping keyMapping() const { return keyMapping_; }
  // False when `mapping` is in force already; else lets go of the held keys first.
  bool setKeyMapping(zuzoze::KeyMapping mapping);
  // HID usages of the modifiers held down here now.
  const std::set<int>& heldKeys() const { return heldKeys_; }
  // Key messages that make the host's modifiers match the held ones.
  void syncModifiers() { sendKeys(keys_.beforePointer()); }
  void sendWindowsKey();
  void sendCtrlAltDel();
  std::string keyDescription() const;

  // --- pointer, wheel, swipes ---
  void mouseMoved(double dx, double dy);
  void button(zuzoze::MouseButton button, bool down, std::int64_t clickCount);
  void wheel(double x, double y);
  void swipe(const zuzoze::SwipeAction& action);
  bool swipesToHost() const;
  void setSwipesToHost(bool on);
  bool captureForGames() const;

 private:
  void sendKeys(const std::vector<zuzoze::KeyOut>& keys);
  zuzoze::KeyTranslator makeTranslator() const;
  void noteHeld(int usage, bool down);
  void optionPressedAlone(int usage);
  void optionReleased(int usage);
  void modifierReleased();
  void heldForSwitcher();
  bool ctrlAltHeld() const;
  void watchSwitcher();
  void stepPick(int step);
  bool controlHeld() const;
  bool optionHeld() const;
  bool windowsKeyIsControl() const;
  bool windowsKeyIsOption() const;
  bool isWindowsRoleKey(int usage) const;

  SessionCore& core_;
  SessionDisplays& displays_;
  SessionClipboard& clipboard_;

  zuzoze::KeyMapping keyMapping_;
  zuzoze::KeyTranslator keys_;
  std::set<int> heldKeys_;
  struct ControlTap {
    PlimClock::TimePoint since;
    bool alone = true;
  };
  std::optional<ControlTap> controlTap_;
  struct OptionTap {
    PlimClock::TimePoint since;
    bool alone = true;
    bool held = false;
  };
  std::optional<OptionTap> optionTap_;
  std::unique_ptr<PlimTimer> optionHoldTask_;
  // Control and Option held alone this long open the display switcher; a chord typed within it never does.
  std::unique_ptr<PlimTimer> switcherHoldTask_;
  // While the switcher is open: the desktop's keys read again, for releases this window missed.
  std::unique_ptr<PlimTimer> switcherWatch_;

  zuzoze::WindowsSwipeKeys swipeKeys_;
  bool swipeSteppedOnMac_ = false;
  std::vector<zuzoze::MouseButton> heldButtons_;
  std::pair<double, double> motionRemainder_{0, 0};  // sub-pixel rest of the motion
  std::pair<double, double> wheelRemainder_{0, 0};
};

}  // namespace vzclient
