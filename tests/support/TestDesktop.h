#pragma once
// The test binary's desktop object, as a process role makes one at launch: made at the first
// call for the desktop chosen then, and made again only when a test chooses another kind. Its
// X11 roles open $DISPLAY as it is when they are asked.
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Desktop.h"
#include "platform/DesktopEnvironment.h"

namespace vztest {

inline std::shared_ptr<platform::DesktopEnvironment> desktop() {
  static std::mutex lock;
  static std::shared_ptr<platform::DesktopEnvironment> made;
  static std::optional<platform::DesktopKind> madeFor;
  const auto kind = platform::desktop();
  std::lock_guard g(lock);
  if (!made || madeFor != kind) made = platform::makeDesktop(), madeFor = kind;
  return made;
}

}  // namespace vztest
