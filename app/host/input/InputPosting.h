#pragma once
// What the injector's parts (its gestures) post through: the injector's answer whether an input
// is posted now, its connection to the desktop with the modifiers an input holds, and the thread
// its inputs run on.
#include <functional>
#include <string>

#include "app/host/input/InputThread.h"
#include "kit/protocol/KeyEvent.h"
#include "platform/DesktopScreen.h"

namespace vzhost {

class InputPosting {
 public:
  // motion: pointer and pen motion, gesture updates; action: everything else.
  enum class Kind { motion, action };
  // Whether an input of `kind` is posted; an action held back is logged with describe()'s text,
  // which is built only then.
  virtual bool shouldPost(Kind kind, const std::function<std::string()>& describe = {}) = 0;
  // Holds the modifiers the desktop does not already hold around `post`.
  virtual void withModifiers(zuzoze::KeyModifiers modifiers, const std::function<void(platform::DesktopInput&)>& post) = 0;
  virtual void postKey(const zuzoze::KeyEvent& event) = 0;
  // The input thread the parts' handlers check they run on.
  virtual const InputThread& inputThread() const = 0;

 protected:
  ~InputPosting() = default;
};

}  // namespace vzhost
