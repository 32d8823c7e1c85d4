#pragma once
// What the input injector needs of the system (InputInjector::Environment): the desktop's
// connection, clock, activity, pen tablet, window list, gesture keys and grant.
#include <functional>
#include <memory>
#include <string>

#include "platform/DesktopEnvironment.h"
#include "platform/DesktopGestures.h"
#include "platform/DesktopScreen.h"
#include "platform/DesktopWindows.h"
#include "platform/PenTablet.h"
#include "platform/ScreenPermission.h"

namespace vzhost {

// The system's own parts come from system(); tests replace parts of it.
struct InjectorEnvironment {
  // Opens the posting connection; null means "not trusted" (no X display or no XTest).
  std::function<std::unique_ptr<platform::DesktopInput>()> openInput;
  std::function<double()> uptime;          // seconds on a monotonic clock
  std::function<void()> declareActivity;   // local user activity (not in dry-run)
  // Runs the task once about 0.5 s later on another thread; unset: the injector's own timer.
  std::function<void(std::function<void()>)> scheduleSummary;
  // The pen's tablet; null (and why) when the pen can only move and click the pointer.
  std::function<std::unique_ptr<platform::PenTablet>(std::string* why)> openPen;
  // The window manager, for swipes between its desktops.
  std::function<std::unique_ptr<platform::DesktopWindows>()> openWindows;
  // The desktop's keys for its overviews and workspaces, and its words; none: it has neither.
  std::shared_ptr<const platform::DesktopGestures> gestures;
  // The desktop's grant. Where the desktop takes no remote input at all (view-only) nothing is
  // posted, as in dry-run; while the grant allows no input (not asked, refused, ended by a Stop)
  // nothing is trusted, and what was opened under it is let go. None: trust is the posting
  // connection's alone.
  std::shared_ptr<platform::ScreenPermission> grant;
  // The roles and the grant of `desktop`, and the shared user-activity declarer.
  static InjectorEnvironment system(std::shared_ptr<platform::DesktopEnvironment> desktop);
};

}  // namespace vzhost
